// Fuzz target for what a server's transfer replies become: the compact isochronous reply
// rebuilt into the full one, the bind acknowledgement, and the USBIP_RET_SUBMIT made from a
// reply for a kernel request. The input's first bytes describe the kernel's request
// (direction, kind, length, isochronous packets); the rest is the server's message: a type byte and
// its payload. Whatever reaches the kernel must stay inside what it asked for and what the
// reply carries, an isochronous answer must add up the way the kernel checks it, and a reply
// of another kind than the request's gives the kernel an error and nothing else.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/KernelReply.h"
#include "driver/TransferMessages.h"
#include "net/ServerMessages.h"

namespace {

uint32_t be32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkReply(const PendingRequest& request, const MsgHeader& reply, const KernelReply& out)
{
    const uint32_t actual = be32(out.header + 24);
    const uint32_t asked = static_cast<uint32_t>(request.header.transferBufferLength);
    check(actual <= asked);
    check(out.dataLength <= actual);
    if (out.dataLength > 0 && out.packed.empty()) {
        // Non-isochronous IN data point into the reply's own payload.
        const uint8_t* begin = msgPayload(&reply);
        check(out.data >= begin && out.data + out.dataLength <= begin + reply.payloadLength);
    }
    const uint32_t packets = isoPacketCount(request.header);
    check(be32(out.header + 32) == packets);
    check(out.isoDescriptors.size() == size_t{packets} * 16);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < packets; ++i) {
        const uint8_t* d = out.isoDescriptors.data() + 16 * i;
        // Offsets and lengths are the kernel's own.
        check(std::memcmp(d, request.isoPackets.data() + 16 * i, 8) == 0);
        check(be32(d + 8) <= be32(d + 4));
        sum += be32(d + 8);
    }
    if (packets > 0)
        check(sum == actual);
    // Touch every byte handed to the kernel.
    volatile uint8_t total = 0;
    for (size_t i = 0; i < out.dataLength; ++i)
        total = static_cast<uint8_t>(total + out.data[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    PendingRequest request;
    request.header.seqnum = 1;
    request.header.direction = data[0] & 1;
    request.header.transferBufferLength = static_cast<int32_t>((data[1] | data[2] << 8) << (data[0] >> 5));
    const uint32_t packets = (data[0] & 2) ? data[3] % 33 : 0;
    request.header.numberOfPackets = static_cast<int32_t>(packets);
    // What the request went out as: isochronous with packets, else control, bulk or clear halt.
    static const uint8_t kinds[] = {MSG_CTRL_TRANSFER_ACK, MSG_BULK_INT_TRANSFER_ACK, MSG_CLEAR_HALT_ACK,
                                    MSG_BULK_INT_TRANSFER_ACK};
    request.replyType = packets > 0 ? uint8_t{MSG_ISO_TRANSFER_ACK} : kinds[(data[0] >> 2) & 3];
    for (uint32_t i = 0; i < packets; ++i) {
        const uint32_t length = (i * 97 + data[3]) % 1025;
        uint8_t d[16] = {};
        d[4] = static_cast<uint8_t>(length >> 24), d[5] = static_cast<uint8_t>(length >> 16);
        d[6] = static_cast<uint8_t>(length >> 8), d[7] = static_cast<uint8_t>(length);
        request.isoPackets.insert(request.isoPackets.end(), d, d + 16);
    }
    data += 4;
    size -= 4;
    if (size < 1 || size - 1 > kMaxFrameSize - kMsgHeaderSize)
        return 0;
    MsgPtr reply = allocMessage(data[0], static_cast<uint32_t>(size - 1));
    if (!reply)
        return 0;
    std::memcpy(msgPayload(reply.get()), data + 1, size - 1);

    BindAck ack;
    if (readBindAck(*reply, ack))
        check(ack.descriptors + kDescriptorAreaSize <= msgPayload(reply.get()) + reply->payloadLength);

    if (reply->type == MSG_ISO_TRANSFER_COMPACT_ACK) {
        const IsoRebuildResult rebuilt = rebuildCompactIsoAck(reply);
        if (rebuilt != IsoRebuildResult::Ok)
            return 0;
        check(reply->type == MSG_ISO_TRANSFER_ACK && msgTotalLength(reply.get()) <= kMaxFrameSize);
    }
    KernelReply out;
    buildKernelReply(request, *reply, out);
    checkReply(request, *reply, out);
    // A reply of another kind than the request went out as hands the kernel nothing.
    if (reply->type != request.replyType)
        check(out.fault && be32(out.header + 20) != 0 && be32(out.header + 24) == 0 && out.dataLength == 0);
    return 0;
}
