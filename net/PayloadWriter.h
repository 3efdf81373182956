#pragma once

// Writing the little-endian numbers and text fields of messages this client builds. Blocks
// are zero-filled when made, so a field only needs the bytes that are not zero.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <wx/string.h>

inline void putLe16(uint8_t* out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

inline void putLe32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// At most maxBytes of the text's UTF-8 form (a text that cannot be converted is sent empty). A
// cut may split a multi-byte character: servers read these fields as bytes up to a zero.
inline void putUtf8Field(uint8_t* field, size_t maxBytes, const wxString& text)
{
    wxScopedCharBuffer utf8 = text.utf8_str();
    if (utf8.data())
        std::memcpy(field, utf8.data(), std::min(utf8.length(), maxBytes));
}
