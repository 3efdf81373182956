#pragma once

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

// A message for the user. style holds message-box style bits (0x204 error,
// 0x104 warning, 0x804 information); the console shows only the text.
class MessageBoxEvent : public wxObject {
public:
    MessageBoxEvent() = default;
    MessageBoxEvent(const wxString& message, int32_t style)
        : message(message), style(style)
    {
    }

    wxString message;
    int32_t style = 0;
};
