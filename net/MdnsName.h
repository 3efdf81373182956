#pragma once

// A domain name read from a multicast DNS datagram, kept in its uncompressed wire form (length
// byte, label bytes, ..., without the root label) with ASCII letters lowered, so that two names
// are equal exactly when their bytes are: DNS compares names without regard to ASCII case.
//
// Reading follows the model of careful resolvers: a bounds check before every byte, at most
// kMaxLabels labels and kMaxLength bytes, and compression pointers that must point backwards
// (before the pointer itself), at most kMaxPointers of them, so no chain can loop.

#include <cstddef>
#include <cstdint>
#include <string>

class MdnsName {
public:
    static constexpr size_t kMaxLength = 255;
    static constexpr int kMaxLabels = 64;
    static constexpr int kMaxLabelLength = 63;
    static constexpr int kMaxPointers = 16;

    // Reads the name that starts at offset in data[0, length). On success end is the offset
    // just past the name where it stands (after its zero byte or its first pointer). On failure
    // the name is empty and error says why.
    bool read(const uint8_t* data, size_t length, size_t offset, size_t& end, std::string& error);
    // Builds the name from dotted text such as "_dudiz._tcp.local."; false when a label is
    // empty (other than the trailing root), longer than 63 bytes, or the name too long.
    bool assign(const std::string& dotted);

    void clear() { size = 0; labels = 0; }
    size_t wireSize() const { return size; }
    int labelCount() const { return labels; }
    const uint8_t* data() const { return bytes; }
    bool operator==(const MdnsName& other) const;
    bool operator!=(const MdnsName& other) const { return !(*this == other); }
    // True when this name ends with every label of suffix and has at least one label more:
    // an instance name under a service type.
    bool isBelow(const MdnsName& suffix) const;

private:
    bool appendLabel(const uint8_t* label, size_t labelLength);

    uint8_t bytes[kMaxLength];
    size_t size = 0;
    int labels = 0;
};
