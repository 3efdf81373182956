#pragma once

// Text that arrives from outside as UTF-8 (control requests, server messages, XML, the
// command line). The library's own decoder accepts surrogates and code points above
// U+10FFFF, which later cannot be encoded again; these functions accept only well-formed
// UTF-8 (RFC 3629).

#include <cstddef>
#include <string>

#include <wx/string.h>

bool isValidUtf8(const char* data, size_t length);

// The decoded text, or the empty text when the bytes are not well-formed UTF-8.
wxString fromUtf8Strict(const char* data, size_t length);
wxString fromUtf8Strict(const char* text);

// The text as UTF-8 bytes.
std::string toUtf8(const wxString& text);
