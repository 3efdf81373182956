#pragma once

// The server message: one heap block of a 33-byte packed little-endian header and its payload.
// The same block travels between a connection and the client driver's transmit queue, so a
// reply from a server reaches the driver without a copy. Whoever holds the pointer owns the
// block; a null pointer in any queue means stop.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the message header is read in place and is little-endian on the wire");

#pragma pack(push, 1)
struct MsgHeader {
    uint8_t type;              // 0
    uint32_t transferTimeout;  // 1: 3000 in control and bulk/interrupt requests, else 0
    uint8_t reserved[12];      // 5
    uint64_t requestId;        // 17: low 32 bits = USB/IP sequence number of the request
    uint32_t deviceAddress;    // 25
    uint32_t payloadLength;    // 29
};
#pragma pack(pop)
static_assert(sizeof(MsgHeader) == 33);
static_assert(offsetof(MsgHeader, transferTimeout) == 1);
static_assert(offsetof(MsgHeader, requestId) == 17);
static_assert(offsetof(MsgHeader, deviceAddress) == 25);
static_assert(offsetof(MsgHeader, payloadLength) == 29);

inline constexpr uint32_t kMsgHeaderSize = 33;
// Neither frame size may announce more than this; anything larger is a corrupt stream.
inline constexpr uint32_t kMaxFrameSize = 0x3200000;

enum MsgType : uint8_t {
    MSG_CLIENT_HELLO = 0,
    MSG_SERVER_HELLO = 1,
    MSG_HUB_LOGIN_ACK = 4,
    MSG_DRIVER_SHUTDOWN = 5,
    MSG_DRIVER_REQUEST_6 = 6,
    MSG_DEVICE_UNBIND_ACK = 7,
    MSG_CLIENT_READY = 9,
    MSG_PING = 10,
    MSG_PING_REPLY = 11,
    MSG_TIME_REQUEST = 12,
    MSG_CTRL_TRANSFER = 13,
    MSG_CTRL_TRANSFER_ACK = 14,
    MSG_TIME_REPLY = 15,
    MSG_DEVICE_INFO = 16,
    MSG_BULK_INT_TRANSFER = 18,
    MSG_BULK_INT_TRANSFER_ACK = 19,
    MSG_DRIVER_REQUEST_20 = 20,
    MSG_DRIVER_REPLY_21 = 21,
    MSG_DRIVER_REQUEST_22 = 22,
    MSG_DRIVER_REPLY_23 = 23,
    MSG_SERVER_MESSAGE = 24,
    MSG_USE_DEVICE = 25,
    MSG_CLEAR_HALT = 26,
    MSG_CLEAR_HALT_ACK = 27,
    MSG_DRIVER_REQUEST_28 = 28,
    MSG_DRIVER_REPLY_29 = 29,
    MSG_ABORT_ENDPOINT = 30,
    MSG_ABORT_ENDPOINT_ACK = 31,
    MSG_DRIVER_REPLY_32 = 32,
    MSG_DRIVER_REQUEST_33 = 33,
    MSG_DRIVER_REPLY_34 = 34,
    MSG_STOP_USING_DEVICE = 35,
    MSG_ISO_TRANSFER = 36,
    MSG_ISO_TRANSFER_ACK = 37,
    MSG_CONNECTION_CLOSED = 38,
    MSG_DEVICE_BIND_ACK = 39,
    MSG_RENAME_SERVER = 40,
    MSG_SERVER_CONFIG_CHANGED = 41,
    MSG_SET_DEVICE_NICKNAME = 42,
    MSG_SERVER_MESSAGE_BOX = 45,
    MSG_SET_DEBUG_LEVEL = 46,
    MSG_CUSTOM_DEVICE_EVENT = 47,
    MSG_PORT_POWER = 48,
    MSG_PORT_POWER_ACK = 49,
    MSG_DRIVER_REQUEST_50 = 50,
    MSG_DRIVER_REQUEST_51 = 51,
    MSG_DRIVER_REQUEST_53 = 53,
    MSG_SERVER_ADMIN_REQUEST = 54,
    MSG_SERVER_ADMIN_START = 55,
    MSG_REMOTE_EXEC_REQUEST = 56,
    MSG_REMOTE_EXEC_RESPONSE = 57,
    MSG_DRIVER_REQUEST_59 = 59,
    MSG_DRIVER_REPLY_60 = 60,
    MSG_IGNORE_DEVICE = 61,
    MSG_REVERSE_CLIENT_62 = 62,
    MSG_REVERSE_CLIENT_63 = 63,
    MSG_LIST_REVERSE_CLIENTS = 64,
    MSG_LIST_REVERSE_CLIENTS_ACK = 65,
    MSG_DEVICE_PASSWORD = 66,
    MSG_SERVER_USE_DEVICE = 67,
    MSG_ENCRYPTED_REQUEST = 69,
    MSG_DRIVER_REQUEST_70 = 70,
    MSG_DRIVER_REPLY_71 = 71,
    MSG_DRIVER_REQUEST_72 = 72,
    MSG_DRIVER_REPLY_73 = 73,
    MSG_DRIVER_REQUEST_74 = 74,
    MSG_TOGGLE_FARREACH = 75,
    MSG_ISO_TRANSFER_COMPACT_ACK = 76,
    MSG_ISO_TRANSFER_COMPACT = 77,
    MSG_SERVER_REQUEST_78 = 78,
    MSG_SERVER_TEXT = 79,
    MSG_SERVER_TEXT_REQUEST_80 = 80,
    MSG_GET_TIME_IN_USE = 81,
    MSG_GET_TIME_IN_USE_ACK = 82,
    MSG_CLAIM_PORT = 83,
    MSG_RELEASE_PORT = 84,
};

// Releases a message block; blocks are made with calloc and freed with free.
struct MsgFree {
    void operator()(MsgHeader* message) const { std::free(message); }
};
using MsgPtr = std::unique_ptr<MsgHeader, MsgFree>;

// A zero-filled block of header and payloadLength payload bytes with type and payloadLength
// set; null only when memory runs out.
inline MsgPtr allocMessage(uint8_t type, uint32_t payloadLength)
{
    auto* message = static_cast<MsgHeader*>(std::calloc(1, size_t{kMsgHeaderSize} + payloadLength));
    if (message) {
        message->type = type;
        message->payloadLength = payloadLength;
    }
    return MsgPtr(message);
}

inline uint8_t* msgPayload(MsgHeader* message)
{
    return reinterpret_cast<uint8_t*>(message) + kMsgHeaderSize;
}

inline const uint8_t* msgPayload(const MsgHeader* message)
{
    return reinterpret_cast<const uint8_t*>(message) + kMsgHeaderSize;
}

inline size_t msgTotalLength(const MsgHeader* message)
{
    return size_t{kMsgHeaderSize} + message->payloadLength;
}

// What a message waiting in a queue costs: its block plus the allocator's and the queue's
// bookkeeping. Queue bounds count this, so that a flood of header-only messages weighs what
// it really takes.
inline constexpr size_t kQueuedMessageOverhead = 64;
inline size_t msgQueuedCost(const MsgHeader* message)
{
    return message ? msgTotalLength(message) + kQueuedMessageOverhead : kQueuedMessageOverhead;
}
