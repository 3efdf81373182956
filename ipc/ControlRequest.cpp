#include "ipc/ControlRequest.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "app/Utf8Text.h"

namespace {

bool isBlank(wxUniChar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

std::vector<wxString> ControlRequest::splitAtCommas(const wxString& text)
{
    std::vector<wxString> fields;
    if (text.empty())
        return fields;
    wxString current;
    for (wxUniChar c : text) {
        if (c == ',') {
            fields.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    fields.push_back(current);
    while (fields.size() > 1 && fields.back().empty())
        fields.pop_back();
    return fields;
}

namespace {

wxString afterComma(const wxString& text, int commas)
{
    size_t position = 0;
    for (int i = 0; i < commas; ++i) {
        size_t comma = text.find(',', position);
        if (comma == wxString::npos)
            return wxString();
        position = comma + 1;
    }
    return text.Mid(position);
}

} // namespace

wxString ControlRequest::decode(const char* bytes, size_t length)
{
    const void* zero = std::memchr(bytes, '\0', length);
    const size_t end = zero ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : length;
    return fromUtf8Strict(bytes, end);
}

ControlRequest::ControlRequest(const wxString& received)
    : receivedText(received), trimmedText(trimBlanks(received)), fieldList(splitAtCommas(trimmedText))
{
    if (!fieldList.empty())
        keywordText = asciiUpper(trimBlanks(fieldList.front()));
}

wxString ControlRequest::field(size_t index) const
{
    return index < fieldList.size() ? fieldList[index] : wxString();
}

wxString ControlRequest::afterFirstComma() const
{
    return afterComma(trimmedText, 1);
}

wxString ControlRequest::afterSecondComma() const
{
    return afterComma(trimmedText, 2);
}

bool ControlRequest::truthOf(const wxString& text)
{
    return text == "TRUE" || text == "1";
}

int ControlRequest::numberOf(const wxString& text)
{
    for (wxUniChar c : text)
        if (!c.IsAscii())
            return 0;
    long long value = 0;
    leadingNumber(text, value);
    if (value > INT_MAX)
        return INT_MAX;
    return value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

bool ControlRequest::leadingNumber(const wxString& text, long long& value)
{
    // Far beyond every range a caller accepts, and far from overflowing.
    const long long kCap = 1LL << 40;
    size_t i = 0;
    while (i < text.length() && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.length() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long magnitude = 0;
    size_t digits = 0;
    for (; i < text.length() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
        magnitude = std::min(kCap, magnitude * 10 + (text[i].GetValue() - '0'));
    value = negative ? -magnitude : magnitude;
    return digits != 0;
}

wxString ControlRequest::asciiUpper(const wxString& text)
{
    wxString upper;
    upper.reserve(text.length());
    for (wxUniChar c : text)
        upper += (c >= 'a' && c <= 'z') ? wxUniChar(c.GetValue() - 'a' + 'A') : c;
    return upper;
}

wxString ControlRequest::trimBlanks(const wxString& text)
{
    size_t begin = 0;
    size_t end = text.length();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.Mid(begin, end - begin);
}
