#pragma once

#include <cstdint>
#include <vector>
#include <wx/object.h>
#include <wx/string.h>

// A server's administration data. Owns its own copy of the bytes: the bytes passed in stay the
// caller's, and every copy of the payload has its own buffer.
class StartServerAdminPayload : public wxObject {
public:
    StartServerAdminPayload() = default;
    StartServerAdminPayload(const std::vector<uint8_t>& data, uint32_t connectionId, const wxString& serverName)
        : data(data), connectionId(connectionId), serverName(serverName)
    {
    }
    StartServerAdminPayload(const uint8_t* bytes, uint32_t length, uint32_t connectionId, const wxString& serverName)
        : data(bytes, bytes + length), connectionId(connectionId), serverName(serverName)
    {
    }

    uint32_t length() const { return static_cast<uint32_t>(data.size()); }

    std::vector<uint8_t> data;
    // A 16-bit connection id kept in 32 bits.
    uint32_t connectionId = 0;
    wxString serverName;
};
