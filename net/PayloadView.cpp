/*
 * Implements the text readers of PayloadView. Both measure the field with textLength and decode
 * only those bytes, either strictly as UTF-8 or through the C library's locale.
 */
#include "net/PayloadView.h"

#include <algorithm>

#include <wx/strconv.h>

#include "app/Utf8Text.h"

size_t PayloadView::textLength(size_t offset, size_t fieldSize) const
{
    if (offset >= length)
        return 0;
    // Example: length 10, offset 6, fieldSize 8 gives limit 4; a zero byte at offset 8 then gives
    // a length of 2.
    const size_t limit = std::min(fieldSize, length - offset);
    const void* zero = std::memchr(data + offset, 0, limit);
    return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - (data + offset)) : limit;
}

wxString PayloadView::utf8Text(size_t offset, size_t fieldSize) const
{
    const size_t count = textLength(offset, fieldSize);
    if (count == 0)
        return wxString();
    return fromUtf8Strict(reinterpret_cast<const char*>(data + offset), count);
}

wxString PayloadView::localText(size_t offset, size_t fieldSize) const
{
    const size_t count = textLength(offset, fieldSize);
    if (count == 0)
        return wxString();
    return wxString(reinterpret_cast<const char*>(data + offset), wxConvLibc, count);
}
