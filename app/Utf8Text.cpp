#include "app/Utf8Text.h"

#include <cstdint>
#include <cstring>

bool isValidUtf8(const char* data, size_t length)
{
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* end = s + length;
    while (s < end) {
        unsigned char lead = *s++;
        if (lead < 0x80)
            continue;
        int more;
        uint32_t code;
        if (lead >= 0xc2 && lead <= 0xdf) {
            more = 1;
            code = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            more = 2;
            code = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            more = 3;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (end - s < more)
            return false;
        for (int i = 0; i < more; ++i, ++s) {
            if ((*s & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (*s & 0x3f);
        }
        static const uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[more] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
    }
    return true;
}

wxString fromUtf8Strict(const char* data, size_t length)
{
    if (!isValidUtf8(data, length))
        return wxString();
    return wxString::FromUTF8(data, length);
}

wxString fromUtf8Strict(const char* text)
{
    return fromUtf8Strict(text, std::strlen(text));
}
