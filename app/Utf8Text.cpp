#include "app/Utf8Text.h"

#include <cstdint>
#include <cstring>

namespace {

// Decodes one sequence at s (which holds at least one byte before end); false when it is
// not well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
bool decodeOne(const unsigned char*& s, const unsigned char* end, uint32_t& code)
{
    unsigned char lead = *s++;
    if (lead < 0x80) {
        code = lead;
        return true;
    }
    int more;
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
    return code >= smallest[more] && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
}

} // namespace

bool isValidUtf8(const char* data, size_t length)
{
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* end = s + length;
    uint32_t code;
    while (s < end)
        if (!decodeOne(s, end, code))
            return false;
    return true;
}

wxString fromUtf8Strict(const char* data, size_t length)
{
    // One pass that checks and decodes; the library's converter takes two passes and a copy,
    // which shows on answers of several hundred kilobytes.
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* end = s + length;
    wxString decoded;
    decoded.reserve(length);
    uint32_t code;
    while (s < end) {
        if (!decodeOne(s, end, code)) {
            decoded.clear();
            break;
        }
        decoded += static_cast<wchar_t>(code);
    }
    // One returned object on every path, so that the result is built in place: the string
    // type has no move constructor.
    return decoded;
}

wxString fromUtf8Strict(const char* text)
{
    return fromUtf8Strict(text, std::strlen(text));
}

std::string toUtf8(const wxString& text)
{
    wxScopedCharBuffer bytes = text.utf8_str();
    return std::string(bytes.data() ? bytes.data() : "", bytes.length());
}
