#pragma once

#include <cstdint>
#include <vector>
#include <wx/object.h>
#include <wx/string.h>

// A server's administration data; owns a copy of the bytes.
class StartServerAdminPayload : public wxObject {
public:
    StartServerAdminPayload() = default;
    StartServerAdminPayload(const std::vector<uint8_t>& data, uint32_t connectionId, const wxString& serverName)
        : data(data), connectionId(connectionId), serverName(serverName)
    {
    }

    std::vector<uint8_t> data;
    uint32_t connectionId = 0;
    wxString serverName;
};
