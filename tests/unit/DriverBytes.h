#pragma once

// Bytes of the client driver's two wire formats for tests: server messages (little-endian,
// written field by field here, never through the driver's own builders) and USB/IP headers
// and descriptors (big-endian).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/Message.h"

namespace driverbytes {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline void le32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void be32(Bytes& b, uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint32_t readBe32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes operator+(Bytes a, const Bytes& b)
{
    return concat(std::move(a), b);
}

// A message block of exactly header + payload bytes, so a sanitizer sees reads past it.
inline MsgPtr message(uint8_t type, const Bytes& payload, uint32_t deviceAddress = 0, uint64_t requestId = 0)
{
    MsgPtr m = allocMessage(type, static_cast<uint32_t>(payload.size()));
    if (!payload.empty())
        std::memcpy(msgPayload(m.get()), payload.data(), payload.size());
    m->deviceAddress = deviceAddress;
    m->requestId = requestId;
    return m;
}

inline Bytes whole(const MsgHeader* m)
{
    const auto* p = reinterpret_cast<const uint8_t*>(m);
    return Bytes(p, p + kMsgHeaderSize + m->payloadLength);
}

inline Bytes payloadOf(const MsgHeader* m)
{
    const uint8_t* p = msgPayload(m);
    return Bytes(p, p + m->payloadLength);
}

// The ten words and the setup of a USB/IP header.
struct UsbipFields {
    uint32_t command, seqnum, devid, direction, ep, w20, w24, w28, w32, w36;
    Bytes setup = Bytes(8, 0);
};

inline Bytes usbip(const UsbipFields& f)
{
    Bytes b;
    for (uint32_t w : {f.command, f.seqnum, f.devid, f.direction, f.ep, f.w20, f.w24, f.w28, f.w32, f.w36})
        be32(b, w);
    Bytes setup = f.setup;
    setup.resize(8, 0);
    return concat(b, setup);
}

// A kernel isochronous packet descriptor.
inline Bytes isoDescriptor(uint32_t offset, uint32_t length, uint32_t actual = 0, int32_t status = 0)
{
    Bytes b;
    be32(b, offset);
    be32(b, length);
    be32(b, actual);
    be32(b, static_cast<uint32_t>(status));
    return b;
}

} // namespace driverbytes
