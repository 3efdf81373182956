#pragma once

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

// Switch debug output on or off; startTime is when debug mode was last switched on.
class SetDebugLevelPayload : public wxObject {
public:
    SetDebugLevelPayload() = default;
    SetDebugLevelPayload(bool on, const wxString& startTime)
        : on(on), startTime(startTime)
    {
    }

    bool on = false;
    wxString startTime;
};
