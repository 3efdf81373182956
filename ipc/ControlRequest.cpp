/*
 * Parses a request once, at construction: the received text is trimmed, cut into fields at commas,
 * and its first field trimmed and upper-cased as the keyword. The accessors then only read these
 * members, while afterFirstComma and afterSecondComma cut the trimmed text anew so that values
 * keep their commas.
 */
#include "ipc/ControlRequest.h"

#include <cstring>

#include "app/TextReaders.h"
#include "app/Utf8Text.h"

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
    // Example: "A,,B,," gives A, empty, B; ",," gives one empty field, since the loop always keeps
    // at least one.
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
    // Bytes after the first zero are ignored: "LIST", a zero byte and "xyz" decode as LIST.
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
    // Exact comparison: "true" or " 1" is false.
    return text == "TRUE" || text == "1";
}
