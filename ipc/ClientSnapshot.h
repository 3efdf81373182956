#pragma once

// What the reports (LIST, DEVICE INFO, SERVER INFO, the XML client state) show, copied out of
// the application's connection records. The copy is taken under the records' lock and released
// at once; the configuration, the connection manager and the text building are asked only
// afterwards, so no report holds that lock while it reads settings or builds and sends
// a large text, and the event handlers that keep the records are never kept waiting by one.
//
// Main thread (the reports run inside the command dispatcher); the snapshot itself is plain
// data owned by its caller.

#include <cstdint>
#include <vector>

#include <wx/string.h>

#include "app/payloads/ConnectionEvent.h"
#include "app/payloads/DeviceEvent.h"
#include "app/use/AutoUseRule.h"

class LocalApplication;

struct DeviceSnapshot {
    DeviceEvent device;
    bool hasComPortName = false;
    wxString comPortName;
    // The auto-use rule in force for the device.
    AutoUseMatch autoUse = AutoUseMatch::notSet;
};

struct ServerSnapshot {
    ConnectionEvent connection;
    // Another live connection reports the same host name, so the name cannot tell them apart.
    bool hostnameShared = false;
    // The server's own auto-use rule is on.
    bool serverRuleOn = false;
    // The connection's peer address, when the report asked for it.
    wxString peerAddress;
    std::vector<DeviceSnapshot> devices;

    // The address text a command takes for one of this server's devices.
    wxString printedAddress(uint32_t deviceAddress) const;
};

// Every server in the order of its connection id, so that two reports of an unchanged client
// read the same.
struct ClientSnapshot {
    std::vector<ServerSnapshot> servers;
};

// The whole client: every record and device, the auto-use rules and port names; the peer
// addresses only when asked, since only the XML shows them.
ClientSnapshot takeClientSnapshot(LocalApplication& application, bool withPeerAddresses);

// One device of one connection, without its rules; false when the connection or the device
// is not recorded. server.devices then holds exactly that device.
bool takeDeviceSnapshot(LocalApplication& application, uint16_t connectionId, uint32_t address,
                        ServerSnapshot& server);

// The first connection whose server has exactly this name, without its devices and rules;
// false when there is none.
bool takeServerSnapshot(LocalApplication& application, const wxString& serverName, ConnectionEvent& connection);
