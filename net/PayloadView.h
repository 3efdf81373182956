#pragma once

// A bounds-checked, read-only view of a server message's payload. Every read names an offset
// and a width; a read that would pass the end of the payload yields zero (or an empty text)
// instead of touching the bytes behind it, so a handler that checked the fields it always
// reads can take the optional ones without a check of its own.
//
// Texts end at their first zero byte, at the end of their field, or at the end of the payload,
// whichever comes first. A text that is not valid in its encoding is empty.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <wx/string.h>

#include "net/Message.h"

class PayloadView {
public:
    PayloadView(const uint8_t* data, size_t length) : data(data), length(length) {}
    explicit PayloadView(const MsgHeader& message) : data(msgPayload(&message)), length(message.payloadLength) {}

    size_t size() const { return length; }
    const uint8_t* bytes() const { return data; }

    // True when count bytes from offset lie inside the payload.
    bool has(size_t offset, size_t count) const { return offset <= length && count <= length - offset; }

    uint8_t u8(size_t offset) const { return has(offset, 1) ? data[offset] : 0; }
    uint16_t le16(size_t offset) const { return static_cast<uint16_t>(little(offset, 2)); }
    uint32_t le32(size_t offset) const { return static_cast<uint32_t>(little(offset, 4)); }
    int32_t les32(size_t offset) const { return static_cast<int32_t>(le32(offset)); }
    uint64_t le64(size_t offset) const { return little(offset, 8); }

    // Bytes copied as they are; all zero when the field does not fit.
    template <size_t N>
    std::array<uint8_t, N> raw(size_t offset) const
    {
        std::array<uint8_t, N> out{};
        if (has(offset, N))
            std::memcpy(out.data(), data + offset, N);
        return out;
    }

    // A UTF-8 text field of at most fieldSize bytes (SIZE_MAX: up to the end of the payload).
    wxString utf8Text(size_t offset, size_t fieldSize = SIZE_MAX) const;
    // The same, decoded with the C library's locale-dependent conversion.
    wxString localText(size_t offset, size_t fieldSize = SIZE_MAX) const;

private:
    uint64_t little(size_t offset, size_t width) const
    {
        if (!has(offset, width))
            return 0;
        uint64_t value = 0;
        for (size_t i = width; i-- > 0;)
            value = value << 8 | data[offset + i];
        return value;
    }
    // Length of the text at offset: up to its first zero byte, its field's end or the payload's.
    size_t textLength(size_t offset, size_t fieldSize) const;

    const uint8_t* data;
    size_t length;
};
