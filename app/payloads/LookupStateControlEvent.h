#pragma once

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

// Start (0), stop (1) or refresh (2) the lookup service of that name, or every
// service when the name is empty.
class LookupStateControlEvent : public wxObject {
public:
    LookupStateControlEvent() = default;
    LookupStateControlEvent(const wxString& serviceName, int32_t action)
        : serviceName(serviceName), action(action)
    {
    }

    wxString serviceName;
    int32_t action = 0;
};
