#pragma once

// The payloads of the transfer messages between the client driver and a server, built and read
// in place in the message block. All numbers are little-endian and unaligned.
//
// Requests (driver to server), offsets within the payload:
//   13 MSG_CTRL_TRANSFER       u32 endpoint 0 | u32 flags | setup[8] | OUT data       16 + n
//   18 MSG_BULK_INT_TRANSFER   u32 endpoint | u8 flags | u32 pipe type | u32 length | OUT data
//                                                                                      13 + n
//   26 MSG_CLEAR_HALT          u32 endpoint                                            4
//   30 MSG_ABORT_ENDPOINT      u32 endpoint (request id 0)                             4
//   36 MSG_ISO_TRANSFER        u32 endpoint | u8 flags | u32 length | u32 start frame |
//      (77 for newer servers)  u32 packets k | k x {u32 length, 0, 0} | OUT data     17 + 12k + n
// Replies (server to driver):
//   14 MSG_CTRL_TRANSFER_ACK   setup[8] | s32 status | u32 actual n | IN data          16 + n
//   19 MSG_BULK_INT_TRANSFER_ACK  s32 result (>= 0 bytes moved) | IN data              4 + n
//   27 MSG_CLEAR_HALT_ACK, 31 MSG_ABORT_ENDPOINT_ACK   s32 status                      4
//   37 MSG_ISO_TRANSFER_ACK    s32 result | u32 error count | u32 start frame |
//                              k x {u32 packet length, u32 actual, s32 status} | slots
//      packet i's data starts at the sum of the packet lengths before it.
//   39 MSG_DEVICE_BIND_ACK     s32 status | u8 speed | 65,553 bytes descriptor area | name\0
// Notices inside the client, header only: 7 MSG_DEVICE_UNBIND_ACK (device address), 38
// MSG_CONNECTION_CLOSED (connection id in the device address field).
//
// Every reader takes the message with its payload length and fails instead of reading past it.

#include <cstddef>
#include <cstdint>

#include <wx/string.h>

#include "net/Message.h"

// The status of a local acknowledgement whose request could not be handed to its connection:
// the negated Linux ENODEV.
inline constexpr int32_t kStatusNoDevice = -19;

// Control and bulk/interrupt requests carry this timeout in their header.
inline constexpr uint32_t kTransferTimeoutMs = 3000;

inline constexpr uint32_t kCtrlTransferFixed = 16;
inline constexpr uint32_t kBulkIntTransferFixed = 13;
inline constexpr uint32_t kIsoTransferFixed = 17;
inline constexpr uint32_t kIsoRequestEntrySize = 12;
inline constexpr uint32_t kIsoAckFixed = 12;
inline constexpr uint32_t kIsoAckEntrySize = 12;

// Pipe types as servers know them.
inline constexpr uint32_t kPipeIsochronous = 0;
inline constexpr uint32_t kPipeInterrupt = 1;
inline constexpr uint32_t kPipeBulk = 3;

// The bind acknowledgement's descriptor area: the device descriptor, then the configuration
// blocks back to back.
inline constexpr size_t kDescriptorAreaSize = 65553;
inline constexpr uint32_t kBindAckNameOffset = 5 + kDescriptorAreaSize;

// The most OUT or IN bytes one transfer may carry: its message must still fit in a frame.
inline constexpr uint32_t kMaxTransferLength =
    kMaxFrameSize - kMsgHeaderSize - kIsoTransferFixed - kIsoRequestEntrySize * 1024;

// Requests. Each returns a zero-filled block with header and fixed fields set; OUT data go to
// transferData(). Null only when memory runs out.
MsgPtr buildCtrlTransfer(uint32_t requestId, uint32_t address, uint32_t flags, const uint8_t* setup,
                         uint32_t outLength);
MsgPtr buildBulkIntTransfer(uint32_t requestId, uint32_t address, uint32_t endpoint, uint8_t flags, uint32_t pipeType,
                            uint32_t transferLength, uint32_t outLength);
// The packet entries are filled with setIsoRequestPacketLength.
MsgPtr buildIsoTransfer(uint32_t requestId, uint32_t address, uint32_t endpoint, uint8_t flags, uint32_t transferLength,
                        uint32_t startFrame, uint32_t packets, uint32_t outLength);
void setIsoRequestPacketLength(MsgHeader& message, uint32_t index, uint32_t length);
MsgPtr buildClearHalt(uint32_t requestId, uint32_t address, uint32_t endpoint);
MsgPtr buildAbortEndpoint(uint32_t address, uint32_t endpoint);
// Where a request's OUT data go (after its fixed fields and packet entries).
uint8_t* transferData(MsgHeader& message);
// The reply type that answers a transfer request of requestType: 14 for 13, 19 for 18, 27 for
// 26, 37 for 36 and its packed form 77 (whose packed reply 76 is rebuilt into a 37 before the
// driver sees it); 0 for any other type.
uint8_t replyTypeFor(uint8_t requestType);

// The answer a request of type 28 (29) or 30 (31) gets without waiting for its server: header
// bytes 5..28 of the request, payload the status.
MsgPtr buildLocalAck(const MsgHeader& request, int32_t status);
MsgPtr buildUnbindNotice(uint32_t address);
MsgPtr buildConnectionClosed(uint16_t connectionId);

// Replies. False when the payload is shorter than the fixed fields; the data pointers cover
// only bytes the message carries.
struct CtrlTransferAck {
    int32_t status = 0;
    uint32_t actualLength = 0;  // as claimed
    const uint8_t* data = nullptr;
    size_t carried = 0;         // IN bytes actually present
};
bool readCtrlTransferAck(const MsgHeader& message, CtrlTransferAck& out);

struct BulkIntTransferAck {
    int32_t result = 0;
    const uint8_t* data = nullptr;
    size_t carried = 0;
};
bool readBulkIntTransferAck(const MsgHeader& message, BulkIntTransferAck& out);

bool readStatusReply(const MsgHeader& message, int32_t& status);

struct IsoPacketResult {
    uint32_t packetLength = 0;
    uint32_t actualLength = 0;
    int32_t status = 0;
};
struct IsoTransferAck {
    int32_t result = 0;
    uint32_t errorCount = 0;
    uint32_t startFrame = 0;
    uint32_t packets = 0;
    const uint8_t* entries = nullptr;
    const uint8_t* data = nullptr;  // the slots
    size_t dataLength = 0;          // bytes of slots the message carries
    IsoPacketResult packet(uint32_t index) const;
};
// packets is the request's own count; a reply without that many entries fails.
bool readIsoTransferAck(const MsgHeader& message, uint32_t packets, IsoTransferAck& out);

struct BindAck {
    int32_t status = 0;
    uint8_t speed = 0;
    const uint8_t* descriptors = nullptr;  // kDescriptorAreaSize bytes
    wxString name;
};
// False when the message ends before the descriptor area and a terminated name.
bool readBindAck(const MsgHeader& message, BindAck& out);
