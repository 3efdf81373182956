/*
 * Holds a DNS name in wire form (length-prefixed labels, without the root byte) with ASCII letters
 * lowered. Equality and suffix tests are therefore plain byte comparisons that ignore letter case.
 * read decodes a name from a datagram, following compression pointers, and reports where the name
 * ends in place. assign builds a name from dotted text. Both add labels through appendLabel, which
 * enforces the label-count and length limits, and both leave the name empty when they fail.
 */
#include "net/MdnsName.h"

#include <cstdio>
#include <cstring>

namespace {

uint8_t lowerAscii(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

std::string describe(const char* what, size_t offset, size_t value)
{
    char text[128];
    std::snprintf(text, sizeof text, "%s at offset %zu (value %zu)", what, offset, value);
    return text;
}

} // namespace

bool MdnsName::appendLabel(const uint8_t* label, size_t labelLength)
{
    // The root label is not stored, but it still counts towards the 255-byte limit.
    if (labels >= kMaxLabels || size + 1 + labelLength + 1 > kMaxLength)
        return false;
    bytes[size++] = static_cast<uint8_t>(labelLength);
    for (size_t i = 0; i < labelLength; ++i)
        bytes[size++] = lowerAscii(label[i]);
    ++labels;
    return true;
}

bool MdnsName::read(const uint8_t* data, size_t length, size_t offset, size_t& end, std::string& error)
{
    clear();
    size_t position = offset;
    // Where the name ends in place: set at the first pointer, or at the zero byte.
    size_t inlineEnd = 0;
    bool jumped = false;
    int pointers = 0;
    for (;;) {
        if (position >= length) {
            error = describe("name runs past the datagram", position, length);
            break;
        }
        uint8_t lead = data[position];
        if (lead == 0) {
            // A name that jumped ends just after its first pointer. For example, labels at 20 to
            // 24 and a pointer at 25 give an end of 27.
            end = jumped ? inlineEnd : position + 1;
            return true;
        }
        if ((lead & 0xC0) == 0xC0) {
            if (position + 1 >= length) {
                error = describe("compression pointer cut off", position, length);
                break;
            }
            // The low six bits of the lead byte and the next byte form a 14-bit offset into the
            // datagram.
            size_t target = (static_cast<size_t>(lead & 0x3F) << 8) | data[position + 1];
            // Only backwards: a pointer to itself or further on could form a loop.
            if (target >= position) {
                error = describe("compression pointer does not point backwards", position, target);
                break;
            }
            if (++pointers > kMaxPointers) {
                error = describe("too many compression pointers", position, pointers);
                break;
            }
            if (!jumped) {
                inlineEnd = position + 2;
                jumped = true;
            }
            position = target;
            continue;
        }
        if (lead > kMaxLabelLength) {
            // 0x40 and 0x80 are label types no responder uses.
            error = describe("label type not supported", position, lead);
            break;
        }
        if (position + 1 + lead > length) {
            error = describe("label runs past the datagram", position, lead);
            break;
        }
        if (!appendLabel(data + position + 1, lead)) {
            error = describe("name too long", position, labels);
            break;
        }
        position += 1 + lead;
    }
    // Any failure drops the labels already appended, so a failed read leaves an empty name.
    clear();
    return false;
}

bool MdnsName::assign(const std::string& dotted)
{
    clear();
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos)
            dot = dotted.size();
        size_t labelLength = dot - start;
        // An empty label rejects a leading dot or ".." anywhere. A single trailing dot ends the
        // loop and is accepted.
        if (labelLength == 0 || labelLength > static_cast<size_t>(kMaxLabelLength)
            || !appendLabel(reinterpret_cast<const uint8_t*>(dotted.data() + start), labelLength)) {
            clear();
            return false;
        }
        start = dot + 1;
    }
    // An empty string gives no labels and so returns false.
    return labels > 0;
}

bool MdnsName::operator==(const MdnsName& other) const
{
    return size == other.size && std::memcmp(bytes, other.bytes, size) == 0;
}

bool MdnsName::isBelow(const MdnsName& suffix) const
{
    // Only a strictly longer name can lie below a suffix.
    if (size <= suffix.size)
        return false;
    // Walk label starts so that a match is always on a label boundary.
    for (size_t at = 0; at < size; at += 1 + bytes[at]) {
        if (size - at == suffix.size)
            return at > 0 && std::memcmp(bytes + at, suffix.bytes, suffix.size) == 0;
        if (size - at < suffix.size)
            return false;
    }
    return false;
}
