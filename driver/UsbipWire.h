#pragma once

// The USB/IP protocol between the kernel's vhci_hcd and this client, as it crosses the
// device's socket: a 48-byte header of big-endian 32-bit words, then OUT data (submits) or IN
// data (replies), then for isochronous transfers one 16-byte descriptor per packet.
//
//   offset  CMD_SUBMIT (1)        RET_SUBMIT (3)    CMD_UNLINK (2)       RET_UNLINK (4)
//   0       command               command           command              command
//   4       seqnum                seqnum            seqnum               seqnum
//   8       devid                 devid             devid                devid
//   12      direction (1 = IN)    direction         direction            direction
//   16      ep                    ep                ep                   ep
//   20      transfer_flags        status            seqnum to cancel     status
//   24      transfer_buffer_len   actual_length     -                    0
//   28      start_frame           start_frame       -                    0
//   32      number_of_packets     number_of_packets -                    0
//   36      interval              error_count       -                    0
//   40      setup[8]              0                 -                    0
//
// Iso packet descriptor: u32 offset, u32 length, u32 actual_length, s32 status.

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr size_t kUsbipHeaderSize = 48;
inline constexpr size_t kUsbipIsoDescriptorSize = 16;

enum UsbipCommand : uint32_t {
    USBIP_CMD_SUBMIT = 1,
    USBIP_CMD_UNLINK = 2,
    USBIP_RET_SUBMIT = 3,
    USBIP_RET_UNLINK = 4,
};

inline constexpr uint32_t kUsbipDirOut = 0;
inline constexpr uint32_t kUsbipDirIn = 1;

// The kernel's transfer flags that reach a server.
inline constexpr uint32_t kUrbShortNotOk = 0x1;
inline constexpr uint32_t kUrbIsoAsap = 0x2;

// Linux error numbers as the kernel expects them in a status field (x86 and ARM numbering).
inline constexpr int32_t kErrnoEproto = -71;
inline constexpr int32_t kErrnoEconnreset = -104;
inline constexpr int32_t kErrnoEnodev = -19;
inline constexpr int32_t kErrnoEinval = -22;

// The most packets one isochronous request may carry; the kernel's own limit per URB is far
// lower, so anything above this is a broken stream.
inline constexpr int32_t kMaxIsoPackets = 1024;

inline uint32_t getBe32(const uint8_t* in)
{
    return uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | in[3];
}

inline void putBe32(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// A USB/IP header in host byte order. The five words at 20..36 are named after their use in a
// submit; a reply puts status, actual_length, start_frame, number_of_packets and error_count
// in the same places.
struct UsbipHeader {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    uint32_t transferFlags = 0;      // RET: status; CMD_UNLINK: seqnum to cancel
    int32_t transferBufferLength = 0;  // RET: actual_length
    int32_t startFrame = 0;
    int32_t numberOfPackets = 0;
    int32_t interval = 0;            // RET: error_count
    uint8_t setup[8] = {};

    static UsbipHeader parse(const uint8_t* in)
    {
        UsbipHeader h;
        h.command = getBe32(in);
        h.seqnum = getBe32(in + 4);
        h.devid = getBe32(in + 8);
        h.direction = getBe32(in + 12);
        h.ep = getBe32(in + 16);
        h.transferFlags = getBe32(in + 20);
        h.transferBufferLength = static_cast<int32_t>(getBe32(in + 24));
        h.startFrame = static_cast<int32_t>(getBe32(in + 28));
        h.numberOfPackets = static_cast<int32_t>(getBe32(in + 32));
        h.interval = static_cast<int32_t>(getBe32(in + 36));
        std::memcpy(h.setup, in + 40, 8);
        return h;
    }

    void write(uint8_t* out) const
    {
        putBe32(out, command);
        putBe32(out + 4, seqnum);
        putBe32(out + 8, devid);
        putBe32(out + 12, direction);
        putBe32(out + 16, ep);
        putBe32(out + 20, transferFlags);
        putBe32(out + 24, static_cast<uint32_t>(transferBufferLength));
        putBe32(out + 28, static_cast<uint32_t>(startFrame));
        putBe32(out + 32, static_cast<uint32_t>(numberOfPackets));
        putBe32(out + 36, static_cast<uint32_t>(interval));
        std::memcpy(out + 40, setup, 8);
    }

    // The endpoint address of USB descriptors: number in bits 0-3, bit 7 set for IN.
    uint32_t endpointAddress() const { return (ep & 0x0f) | (direction == kUsbipDirIn ? 0x80u : 0u); }
};

// The setup packet's little-endian fields.
inline uint16_t setupValue(const uint8_t* setup) { return static_cast<uint16_t>(setup[2] | setup[3] << 8); }
inline uint16_t setupIndex(const uint8_t* setup) { return static_cast<uint16_t>(setup[4] | setup[5] << 8); }
