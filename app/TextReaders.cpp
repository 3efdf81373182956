/*
 * Reads numbers, trims blanks, upper-cases letters and splits text by comparing each character's
 * code with ASCII values, so no result depends on the process locale. Both LeadingNumber::of
 * overloads feed one template through an accessor that gives each character as a number, and the
 * readers below narrow its result.
 */
#include "app/TextReaders.h"

#include <algorithm>
#include <climits>

namespace {

bool isBlankCode(uint32_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One reading for wide text and for bytes: each character is compared with ASCII as a number.
template <class Iterator>
LeadingNumber readLeadingNumber(Iterator it, Iterator end, uint32_t (*at)(Iterator))
{
    LeadingNumber number;
    while (it != end && isBlankCode(at(it)))
        ++it;
    if (it != end && (at(it) == '+' || at(it) == '-'))
        number.negative = at(it++) == '-';
    // magnitude stays at or below kCap (2^40), so magnitude * 10 + 9 cannot overflow 64 bits, and
    // lowBits wraps modulo 2^64 as unsigned arithmetic does. For " -12x" the blank is skipped,
    // negative is set, digits is 2 and magnitude is 12, and reading stops at the x.
    for (; it != end && at(it) >= '0' && at(it) <= '9'; ++it, ++number.digits) {
        const uint64_t digit = at(it) - '0';
        number.magnitude = std::min(LeadingNumber::kCap, number.magnitude * 10 + digit);
        number.lowBits = number.lowBits * 10 + digit;
    }
    return number;
}

uint32_t wideAt(wxString::const_iterator it)
{
    return static_cast<uint32_t>((*it).GetValue());
}

uint32_t byteAt(const char* it)
{
    // Through unsigned char, a byte of 0x80 or more compares above '9', so it ends the digits
    // instead of reading as a negative value.
    return static_cast<unsigned char>(*it);
}

} // namespace

bool isBlank(wxUniChar c)
{
    return isBlankCode(c.GetValue());
}

wxString trimBlanks(const wxString& text)
{
    size_t begin = 0;
    size_t end = text.length();
    // An all-blank text leaves begin at end and yields the empty text.
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.Mid(begin, end - begin);
}

wxString asciiUpper(const wxString& text)
{
    wxString upper;
    upper.reserve(text.length());
    for (wxUniChar c : text)
        upper += (c >= 'a' && c <= 'z') ? wxUniChar(c.GetValue() - 'a' + 'A') : c;
    return upper;
}

LeadingNumber LeadingNumber::of(const wxString& text)
{
    return readLeadingNumber(text.begin(), text.end(), &wideAt);
}

LeadingNumber LeadingNumber::of(const char* text)
{
    const char* end = text;
    while (*end)
        ++end;
    return readLeadingNumber(text, end, &byteAt);
}

bool leadingNumber(const wxString& text, long long& value)
{
    const LeadingNumber number = LeadingNumber::of(text);
    const auto magnitude = static_cast<long long>(number.magnitude);
    value = number.negative ? -magnitude : magnitude;
    return number.digits != 0;
}

bool leadingInt(const wxString& text, int& value)
{
    long long number = 0;
    // Because magnitude is capped only at 2^40, "3000000000" reads as exactly 3000000000 and fails
    // this test instead of wrapping into the int range.
    if (!leadingNumber(text, number) || number < INT_MIN || number > INT_MAX)
        return false;
    value = static_cast<int>(number);
    return true;
}

int atoiNumber(const wxString& text)
{
    for (wxUniChar c : text)
        if (!c.IsAscii())
            return 0;
    long long value = 0;
    leadingNumber(text, value);
    // "99999999999999" reads as 2^40 and clamps to INT_MAX; a text without digits leaves value at
    // 0.
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

bool splitAtLastColon(const wxString& text, wxString& host, wxString& port)
{
    const size_t colon = text.rfind(':');
    const bool found = colon != wxString::npos;
    wxString before = found ? text.Left(colon) : wxString();
    wxString after = found ? text.Mid(colon + 1) : text;
    host = before;
    port = after;
    return found;
}

bool isFarreachAddress(const wxString& text)
{
    if (text.length() < 21 || text.length() > 29)
        return false;
    if (text.find(':') != wxString::npos || text.find('.') != wxString::npos)
        return false;
    return text.Freq('-') == 1;
}
