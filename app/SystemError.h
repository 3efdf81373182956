#pragma once

#include <cstring>

#include <wx/string.h>

// The system's description of an error number, safe to call from any thread.
inline wxString systemErrorText(int code)
{
    char buffer[256];
    return wxString(strerror_r(code, buffer, sizeof buffer));
}
