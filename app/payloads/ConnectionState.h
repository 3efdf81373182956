#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <wx/object.h>
#include <wx/string.h>

#include "app/RateLimitedLog.h"
#include "app/payloads/ConnectionEvent.h"
#include "app/payloads/DeviceEvent.h"

// The application's record of one live connection: its latest snapshot, its devices in the
// order they were first announced, and the serial port names made for them. Reached only
// through a ConnectionRecords guard, which holds the records' lock.
class ConnectionState : public wxObject {
public:
    ConnectionState() = default;
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;
    ~ConnectionState() override
    {
        connection.reset();
        devices.clear();
        comPortNames.clear();
    }

    std::unique_ptr<ConnectionEvent> connection;
    std::vector<DeviceEvent> devices;
    std::unordered_map<uint32_t, wxString> comPortNames;
    // The device limit was reached and said so once.
    bool deviceLimitLogged = false;
    // Lines of the application's handlers that this connection's server can cause as often as
    // it likes: repeated use requests, failed binds, kicks, devices lost right after their bind.
    RateLimitedLog serverLines;
};
