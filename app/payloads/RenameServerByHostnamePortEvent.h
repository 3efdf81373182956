#pragma once

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

// Rename the server reached at this host and port.
class RenameServerByHostnamePortEvent : public wxObject {
public:
    RenameServerByHostnamePortEvent() = default;
    RenameServerByHostnamePortEvent(const wxString& hostname, uint32_t port, const wxString& serverName)
        : hostname(hostname), port(port), serverName(serverName)
    {
    }

    wxString hostname;
    uint32_t port = 0;
    wxString serverName;
};
