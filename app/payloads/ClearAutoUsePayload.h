#pragma once

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

// Which auto-use rules to delete: "*" deletes all of them, anything else none.
class ClearAutoUsePayload : public wxObject {
public:
    ClearAutoUsePayload() = default;
    explicit ClearAutoUsePayload(const wxString& filter)
        : filter(filter)
    {
    }

    wxString filter;
};
