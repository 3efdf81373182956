#pragma once

// The client side of the control channels, used by a second invocation of the program (-t)
// and by start-up's probe of a running instance. Runs before any event loop, on one thread.

#include <wx/string.h>

// Sends one request over the named pipes. True with the answer (without its 0x01 terminator);
// false with a text for the user.
bool sendIpcRequest(const wxString& request, wxString& answer, wxString& error);
bool sendRequestViaPipes(const wxString& request, wxString& answer, wxString& error);
// The same over the local socket; the answer ends with the stream.
bool sendRequestViaSocket(const wxString& request, wxString& answer, wxString& error);
