#pragma once

#include <array>
#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// A snapshot of one server connection, posted whenever it changes state. The field names are
// also the attribute names of the "connection" element of the XML client state.
class ConnectionEvent : public wxObject {
public:
    wxString serverName;
    wxString interfaceName;
    wxString hostname;
    wxString host;
    wxString serverSerial;
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool remoteAdmin = false;
    int32_t port = 0;
    bool error = false;
    bool secure = false;
    uint16_t connectionId = 0;
    // -2 new, 4 connecting, 1 started, 3 hello received, 8 closed.
    int32_t state = 0;
    int32_t connectedTime = 0;
    std::array<uint8_t, 16> uuid{};
    std::array<uint8_t, 16> transportId{};
    uint8_t farreachAvailable = 0;
    uint8_t farreachEnabled = 0;
    std::array<uint8_t, 16> farreachId{};
    std::array<uint8_t, 4> farreachPin{};
    int8_t farreachAuthorized = 0;
};
