#pragma once

// Builders of wire bytes for framing tests, written from the wire format: a message header,
// stored and LZ4 frames, and hand-made LZ4 blocks that decode to exactly what they are given.

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <lz4.h>

namespace frames {

using Bytes = std::vector<uint8_t>;

inline void putLe32(Bytes& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// A message: 33-byte header (type at 0, payloadLength at 29) and the payload.
inline Bytes message(uint8_t type, const Bytes& payload, uint32_t deviceAddress = 0)
{
    Bytes out(33, 0);
    out[0] = type;
    std::memcpy(out.data() + 25, &deviceAddress, 4);
    const uint32_t length = static_cast<uint32_t>(payload.size());
    std::memcpy(out.data() + 29, &length, 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline Bytes sizes(uint32_t compressedSize, uint32_t uncompressedSize)
{
    Bytes out;
    putLe32(out, compressedSize);
    putLe32(out, uncompressedSize);
    return out;
}

inline Bytes concat(Bytes first, const Bytes& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

inline Bytes stored(const Bytes& msg)
{
    return concat(sizes(0, static_cast<uint32_t>(msg.size())), msg);
}

inline Bytes lz4Block(const Bytes& data)
{
    Bytes block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
    const int length = LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                            reinterpret_cast<char*>(block.data()), static_cast<int>(data.size()),
                                            static_cast<int>(block.size()));
    block.resize(static_cast<size_t>(length));
    return block;
}

// An LZ4 block of one literal run: it decodes to exactly data.
inline Bytes literalBlock(const Bytes& data)
{
    Bytes block;
    size_t rest = data.size();
    if (rest < 15) {
        block.push_back(static_cast<uint8_t>(rest << 4));
    } else {
        block.push_back(0xF0);
        rest -= 15;
        while (rest >= 255) {
            block.push_back(255);
            rest -= 255;
        }
        block.push_back(static_cast<uint8_t>(rest));
    }
    block.insert(block.end(), data.begin(), data.end());
    return block;
}

// The length of the literal run whose literalBlock is exactly blockLength bytes long.
inline size_t literalRunForBlock(size_t blockLength)
{
    for (size_t run = blockLength; run > 0; --run) {
        const size_t extra = run < 15 ? 0 : (run - 15) / 255 + 1;
        if (1 + extra + run == blockLength)
            return run;
    }
    return 0;
}

inline Bytes compressedFrame(const Bytes& block, uint32_t uncompressedSize)
{
    return concat(sizes(static_cast<uint32_t>(block.size()), uncompressedSize), block);
}

inline Bytes randomBytes(size_t length, unsigned seed = 7)
{
    std::mt19937 generator(seed);
    Bytes out(length);
    for (auto& byte : out)
        byte = static_cast<uint8_t>(generator());
    return out;
}

// Text-like bytes that LZ4 shortens well.
inline Bytes compressibleBytes(size_t length)
{
    static const char pattern[] = "device 0x1234 endpoint 2 bulk transfer of 512 bytes; ";
    Bytes out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(pattern[i % (sizeof pattern - 1)]);
    return out;
}

}  // namespace frames
