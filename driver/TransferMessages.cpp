/*
 * Builds the request messages the driver sends to a server and reads the server's replies into
 * views. Every transfer builder goes through buildRequest, which refuses a frame over the size
 * limit by giving back no message, just as a failed allocation does. Each reader checks the
 * payload is long enough before it reads a field, and its pointers point into the message, so they
 * stay valid only while that message lives. transferData tells the receive thread where OUT data
 * goes, and replyTypeFor names the one reply type that answers a request.
 */
#include "driver/TransferMessages.h"

#include <cstring>

#include "net/PayloadView.h"
#include "net/PayloadWriter.h"

namespace {

MsgPtr buildRequest(uint8_t type, uint32_t timeout, uint64_t requestId, uint32_t address, uint64_t payloadLength)
{
    // The length is 64-bit, so the fixed part plus isochronous entries plus OUT data cannot wrap
    // before this comparison.
    if (kMsgHeaderSize + payloadLength > kMaxFrameSize)
        return MsgPtr();
    MsgPtr message = allocMessage(type, static_cast<uint32_t>(payloadLength));
    if (message) {
        message->transferTimeout = timeout;
        message->requestId = requestId;
        message->deviceAddress = address;
    }
    return message;
}

uint8_t flagsField(uint32_t flags)
{
    // Keeps only the low byte; the flags made from the kernel's, 2 and 4, fit it, e.g. 6 stays 6.
    return static_cast<uint8_t>(flags);
}

} // namespace

MsgPtr buildCtrlTransfer(uint32_t requestId, uint32_t address, uint32_t flags, const uint8_t* setup,
                         uint32_t outLength)
{
    MsgPtr message = buildRequest(MSG_CTRL_TRANSFER, kTransferTimeoutMs, requestId, address,
                                  uint64_t{kCtrlTransferFixed} + outLength);
    if (message) {
        uint8_t* p = msgPayload(message.get());
        // Layout: flags at offset 4, the 8-byte setup packet at 8, OUT data from
        // kCtrlTransferFixed; bytes 0 to 3 are not written here.
        putLe32(p + 4, flags);
        std::memcpy(p + 8, setup, 8);
    }
    return message;
}

MsgPtr buildBulkIntTransfer(uint32_t requestId, uint32_t address, uint32_t endpoint, uint8_t flags, uint32_t pipeType,
                            uint32_t transferLength, uint32_t outLength)
{
    MsgPtr message = buildRequest(MSG_BULK_INT_TRANSFER, kTransferTimeoutMs, requestId, address,
                                  uint64_t{kBulkIntTransferFixed} + outLength);
    if (message) {
        uint8_t* p = msgPayload(message.get());
        // Fields are packed unaligned: endpoint at 0, one flag byte at 4, pipe type at 5, transfer
        // length at 9, OUT data from kBulkIntTransferFixed.
        putLe32(p, endpoint);
        p[4] = flagsField(flags);
        putLe32(p + 5, pipeType);
        putLe32(p + 9, transferLength);
    }
    return message;
}

MsgPtr buildIsoTransfer(uint32_t requestId, uint32_t address, uint32_t endpoint, uint8_t flags, uint32_t transferLength,
                        uint32_t startFrame, uint32_t packets, uint32_t outLength)
{
    // Payload is the fixed part, one entry per packet, then the OUT data; the entries' lengths are
    // filled in afterwards through setIsoRequestPacketLength.
    MsgPtr message = buildRequest(MSG_ISO_TRANSFER, 0, requestId, address,
                                  uint64_t{kIsoTransferFixed} + uint64_t{kIsoRequestEntrySize} * packets + outLength);
    if (message) {
        uint8_t* p = msgPayload(message.get());
        putLe32(p, endpoint);
        p[4] = flagsField(flags);
        putLe32(p + 5, transferLength);
        putLe32(p + 9, startFrame);
        putLe32(p + 13, packets);
    }
    return message;
}

void setIsoRequestPacketLength(MsgHeader& message, uint32_t index, uint32_t length)
{
    // Nothing checks index against the packet count written at offset 13; callers must keep it
    // below that count.
    putLe32(msgPayload(&message) + kIsoTransferFixed + size_t{kIsoRequestEntrySize} * index, length);
}

MsgPtr buildClearHalt(uint32_t requestId, uint32_t address, uint32_t endpoint)
{
    MsgPtr message = buildRequest(MSG_CLEAR_HALT, 0, requestId, address, 4);
    if (message)
        putLe32(msgPayload(message.get()), endpoint);
    return message;
}

MsgPtr buildAbortEndpoint(uint32_t address, uint32_t endpoint)
{
    MsgPtr message = buildRequest(MSG_ABORT_ENDPOINT, 0, 0, address, 4);
    if (message)
        putLe32(msgPayload(message.get()), endpoint);
    return message;
}

uint8_t* transferData(MsgHeader& message)
{
    uint8_t* p = msgPayload(&message);
    switch (message.type) {
    case MSG_CTRL_TRANSFER:
        return p + kCtrlTransferFixed;
    case MSG_BULK_INT_TRANSFER:
        return p + kBulkIntTransferFixed;
    case MSG_ISO_TRANSFER:
    case MSG_ISO_TRANSFER_COMPACT:
        // For an isochronous message the OUT data follow the per-packet entries, so their count is
        // read back from offset 13, where buildIsoTransfer wrote it.
        return p + kIsoTransferFixed + size_t{kIsoRequestEntrySize} * PayloadView(p, message.payloadLength).le32(13);
    default:
        // Any other type carries no OUT data: the end of its payload is returned.
        return p + message.payloadLength;
    }
}

uint8_t replyTypeFor(uint8_t requestType)
{
    switch (requestType) {
    case MSG_CTRL_TRANSFER:
        return MSG_CTRL_TRANSFER_ACK;
    case MSG_BULK_INT_TRANSFER:
        return MSG_BULK_INT_TRANSFER_ACK;
    case MSG_CLEAR_HALT:
        return MSG_CLEAR_HALT_ACK;
    case MSG_ISO_TRANSFER:
    case MSG_ISO_TRANSFER_COMPACT:
        return MSG_ISO_TRANSFER_ACK;
    default:
        // A request type that has no reply gives 0, the same value a pending request gets when no
        // message was made.
        return 0;
    }
}

MsgPtr buildLocalAck(const MsgHeader& request, int32_t status)
{
    // A MSG_DRIVER_REQUEST_28 is answered with MSG_DRIVER_REPLY_29; every other request gets an
    // abort-endpoint ack.
    const uint8_t type = request.type == MSG_DRIVER_REQUEST_28 ? MSG_DRIVER_REPLY_29 : MSG_ABORT_ENDPOINT_ACK;
    MsgPtr ack = allocMessage(type, 4);
    if (ack) {
        // Reserved bytes, request id and device address exactly as the request had them.
        std::memcpy(reinterpret_cast<uint8_t*>(ack.get()) + 5, reinterpret_cast<const uint8_t*>(&request) + 5, 24);
        putLe32(msgPayload(ack.get()), static_cast<uint32_t>(status));
    }
    return ack;
}

MsgPtr buildUnbindNotice(uint32_t address)
{
    MsgPtr message = allocMessage(MSG_DEVICE_UNBIND_ACK, 0);
    if (message)
        message->deviceAddress = address;
    return message;
}

MsgPtr buildConnectionClosed(uint16_t connectionId)
{
    MsgPtr message = allocMessage(MSG_CONNECTION_CLOSED, 0);
    // The connection id travels in the device address field.
    if (message)
        message->deviceAddress = connectionId;
    return message;
}

bool readCtrlTransferAck(const MsgHeader& message, CtrlTransferAck& out)
{
    const PayloadView p(message);
    if (p.size() < kCtrlTransferFixed)
        return false;
    out.status = p.les32(8);
    out.actualLength = p.le32(12);
    out.data = p.bytes() + kCtrlTransferFixed;
    // carried counts the bytes actually present after the fixed part, which need not equal
    // actualLength.
    out.carried = p.size() - kCtrlTransferFixed;
    return true;
}

bool readBulkIntTransferAck(const MsgHeader& message, BulkIntTransferAck& out)
{
    const PayloadView p(message);
    if (p.size() < 4)
        return false;
    out.result = p.les32(0);
    out.data = p.bytes() + 4;
    out.carried = p.size() - 4;
    return true;
}

bool readStatusReply(const MsgHeader& message, int32_t& status)
{
    const PayloadView p(message);
    if (p.size() < 4)
        return false;
    status = p.les32(0);
    return true;
}

IsoPacketResult IsoTransferAck::packet(uint32_t index) const
{
    // No bounds check here: index must be below the packets count readIsoTransferAck stored.
    const PayloadView entry(entries + size_t{kIsoAckEntrySize} * index, kIsoAckEntrySize);
    return {entry.le32(0), entry.le32(4), entry.les32(8)};
}

bool readIsoTransferAck(const MsgHeader& message, uint32_t packets, IsoTransferAck& out)
{
    const PayloadView p(message);
    // packets comes from the pending request, not the reply; computed in 64 bits so a large count
    // cannot wrap, e.g. 2 packets need kIsoAckFixed plus two entries before any data.
    const uint64_t fixed = kIsoAckFixed + uint64_t{kIsoAckEntrySize} * packets;
    if (p.size() < fixed)
        return false;
    out.result = p.les32(0);
    out.errorCount = p.le32(4);
    out.startFrame = p.le32(8);
    out.packets = packets;
    out.entries = p.bytes() + kIsoAckFixed;
    out.data = p.bytes() + fixed;
    out.dataLength = static_cast<size_t>(p.size() - fixed);
    return true;
}

bool readBindAck(const MsgHeader& message, BindAck& out)
{
    const PayloadView p(message);
    // Strictly greater, so at least one byte of name is there for memchr to search.
    if (p.size() <= kBindAckNameOffset)
        return false;
    // The name must end inside the message: a server's text is never read past its end.
    if (!std::memchr(p.bytes() + kBindAckNameOffset, 0, p.size() - kBindAckNameOffset))
        return false;
    out.status = p.les32(0);
    out.speed = p.u8(4);
    // Descriptors run from offset 5 up to the name at kBindAckNameOffset.
    out.descriptors = p.bytes() + 5;
    out.name = p.localText(kBindAckNameOffset);
    return true;
}
