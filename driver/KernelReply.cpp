/*
 * Builds the answer the kernel gets for one pending request from the server's reply to it.
 * buildKernelReply first makes sure the reply is of the type the request expects, and that it is
 * isochronous exactly when the request has packets. It then hands the reply to the builder for
 * that kind. Each builder checks the server's lengths against the request and the reply's own
 * data; any failed check goes through fail, which replaces the whole output with an -EPROTO error
 * reply and records the reason in out.fault. For control and bulk replies, out.data is ack.data
 * itself, while isochronous IN bytes are copied into out.packed.
 */
#include "driver/KernelReply.h"

#include <cstring>

#include "driver/TransferMessages.h"

namespace {

// The result values writeHeader puts into the reply; startFrame and errorCount are used only when
// the request has isochronous packets.
struct ReplyFields {
    int32_t status = 0;
    uint32_t actualLength = 0;
    uint32_t startFrame = 0;
    uint32_t errorCount = 0;
};

void writeHeader(const UsbipHeader& request, const ReplyFields& fields, KernelReply& out)
{
    UsbipHeader reply;
    reply.command = USBIP_RET_SUBMIT;
    reply.seqnum = request.seqnum;
    reply.devid = request.devid;
    reply.direction = request.direction;
    reply.ep = request.ep;
    // The reply reuses the request's header fields: transferFlags carries the status,
    // transferBufferLength the actual length, and, for isochronous transfers, interval carries the
    // error count.
    reply.transferFlags = static_cast<uint32_t>(fields.status);
    reply.transferBufferLength = static_cast<int32_t>(fields.actualLength);
    const uint32_t packets = isoPacketCount(request);
    // Without packets, startFrame, numberOfPackets and interval keep the values of a
    // default-constructed UsbipHeader.
    if (packets > 0) {
        reply.startFrame = static_cast<int32_t>(fields.startFrame);
        reply.numberOfPackets = static_cast<int32_t>(packets);
        reply.interval = static_cast<int32_t>(fields.errorCount);
    }
    reply.write(out.header);
}

// The kernel's descriptor i with the given actual length and status.
void putIsoDescriptor(const PendingRequest& request, uint32_t i, uint32_t actualLength, int32_t status,
                      KernelReply& out)
{
    // Requires out.isoDescriptors to be sized already and request.isoPackets to hold descriptor i.
    // The first 8 bytes are copied from the kernel's own descriptor (kernelPacketLength reads its
    // length at offset 4); only the actual length at offset 8 and the status at offset 12 are
    // written here.
    uint8_t* d = out.isoDescriptors.data() + size_t{kUsbipIsoDescriptorSize} * i;
    std::memcpy(d, request.isoPackets.data() + size_t{kUsbipIsoDescriptorSize} * i, 8);
    putBe32(d + 8, actualLength);
    putBe32(d + 12, static_cast<uint32_t>(status));
}

uint32_t kernelPacketLength(const PendingRequest& request, uint32_t i)
{
    return getBe32(request.isoPackets.data() + size_t{kUsbipIsoDescriptorSize} * i + 4);
}

bool isIn(const PendingRequest& request)
{
    return request.header.direction == kUsbipDirIn;
}

uint32_t requestedLength(const PendingRequest& request)
{
    // A zero or negative requested length gives 0, so any nonzero actual length from the server
    // then fails the checks.
    return request.header.transferBufferLength > 0 ? static_cast<uint32_t>(request.header.transferBufferLength) : 0;
}

void fail(const PendingRequest& request, const char* why, KernelReply& out)
{
    // This overwrites out completely, dropping any data or descriptors set before it; every caller
    // returns right after calling it.
    buildKernelErrorReply(request, kErrnoEproto, out);
    out.fault = why;
}

void ctrlReply(const PendingRequest& request, const MsgHeader& reply, KernelReply& out)
{
    CtrlTransferAck ack;
    if (!readCtrlTransferAck(reply, ack))
        return fail(request, "control reply shorter than its fixed fields", out);
    // Example: a request for 64 bytes and an ack.actualLength of 100 is refused here. For IN
    // transfers, the actual length must also fit in the bytes the reply carries.
    if (ack.actualLength > requestedLength(request))
        return fail(request, "actual length larger than requested", out);
    if (isIn(request) && ack.actualLength > ack.carried)
        return fail(request, "actual length larger than the data it carries", out);
    writeHeader(request.header, {ack.status, ack.actualLength, 0, 0}, out);
    if (isIn(request)) {
        out.data = ack.data;
        out.dataLength = ack.actualLength;
    }
}

void bulkReply(const PendingRequest& request, const MsgHeader& reply, KernelReply& out)
{
    BulkIntTransferAck ack;
    if (!readBulkIntTransferAck(reply, ack))
        return fail(request, "bulk reply shorter than its fixed fields", out);
    // A negative result is the transfer's status: it is passed on as it is, with nothing
    // transferred.
    if (ack.result < 0) {
        writeHeader(request.header, {ack.result, 0, 0, 0}, out);
        return;
    }
    const uint32_t actual = static_cast<uint32_t>(ack.result);
    if (actual > requestedLength(request))
        return fail(request, "actual length larger than requested", out);
    if (isIn(request) && actual > ack.carried)
        return fail(request, "actual length larger than the data it carries", out);
    writeHeader(request.header, {0, actual, 0, 0}, out);
    if (isIn(request)) {
        out.data = ack.data;
        out.dataLength = actual;
    }
}

void clearHaltReply(const PendingRequest& request, const MsgHeader& reply, KernelReply& out)
{
    int32_t status = 0;
    if (!readStatusReply(reply, status))
        return fail(request, "clear-halt reply shorter than its status", out);
    writeHeader(request.header, {status, 0, 0, 0}, out);
}

void isoReply(const PendingRequest& request, const MsgHeader& reply, KernelReply& out)
{
    const uint32_t packets = isoPacketCount(request.header);
    // There must be exactly one 16-byte-class descriptor entry per packet, because
    // putIsoDescriptor and kernelPacketLength index isoPackets by packet number without any check
    // of their own.
    if (packets == 0 || request.isoPackets.size() != size_t{packets} * kUsbipIsoDescriptorSize)
        return fail(request, "isochronous reply to a request without packets", out);
    IsoTransferAck ack;
    if (!readIsoTransferAck(reply, packets, ack))
        return fail(request, "isochronous reply shorter than its packet entries", out);
    out.isoDescriptors.assign(size_t{packets} * kUsbipIsoDescriptorSize, 0);
    if (ack.result < 0) {
        // The whole transfer failed: nothing arrived, whatever the entries say.
        for (uint32_t i = 0; i < packets; ++i)
            putIsoDescriptor(request, i, 0, ack.packet(i).status, out);
        writeHeader(request.header, {ack.result, 0, ack.startFrame, ack.errorCount}, out);
        return;
    }
    // slot is where packet i's data starts in the server's data: each packet takes its full
    // packetLength, but only actualLength bytes of it count. Example: packet lengths 192 and 192
    // with actual lengths 100 and 50 use bytes 0–100 and 192–242, for a total of 150. The 64-bit
    // sums cannot wrap.
    uint64_t slot = 0;
    uint64_t total = 0;
    for (uint32_t i = 0; i < packets; ++i) {
        const IsoPacketResult packet = ack.packet(i);
        if (packet.actualLength > packet.packetLength || packet.actualLength > kernelPacketLength(request, i))
            return fail(request, "isochronous packet longer than its packet", out);
        if (isIn(request) && slot + packet.actualLength > ack.dataLength)
            return fail(request, "isochronous packet data past the end of the reply", out);
        slot += packet.packetLength;
        total += packet.actualLength;
    }
    if (total > requestedLength(request))
        return fail(request, "isochronous packets add up to more than requested", out);
    if (isIn(request))
        out.packed.reserve(static_cast<size_t>(total));
    // The second pass runs only after every packet has passed the checks, so out is filled only
    // for a valid reply.
    slot = 0;
    for (uint32_t i = 0; i < packets; ++i) {
        const IsoPacketResult packet = ack.packet(i);
        putIsoDescriptor(request, i, packet.actualLength, packet.status, out);
        if (isIn(request))
            out.packed.insert(out.packed.end(), ack.data + slot, ack.data + slot + packet.actualLength);
        slot += packet.packetLength;
    }
    writeHeader(request.header, {0, static_cast<uint32_t>(total), ack.startFrame, ack.errorCount}, out);
    if (isIn(request)) {
        out.data = out.packed.data();
        out.dataLength = out.packed.size();
    }
}

} // namespace

void buildKernelReply(const PendingRequest& request, const MsgHeader& reply, KernelReply& out)
{
    // Only the reply of the kind that was sent is read, and as that kind: the same bytes read
    // as another kind's reply would hand the kernel a server's data as a transfer it never
    // made (a control reply's bytes as a successful bulk read).
    if (reply.type != request.replyType)
        return fail(request, "reply of an unexpected type", out);
    // The kernel reads packet descriptors after the reply exactly when its request had packets.
    if ((reply.type == MSG_ISO_TRANSFER_ACK) != (isoPacketCount(request.header) > 0))
        return fail(request, "isochronous reply to another transfer, or the other way round", out);
    switch (reply.type) {
    case MSG_CTRL_TRANSFER_ACK:
        return ctrlReply(request, reply, out);
    case MSG_BULK_INT_TRANSFER_ACK:
        return bulkReply(request, reply, out);
    case MSG_CLEAR_HALT_ACK:
        return clearHaltReply(request, reply, out);
    case MSG_ISO_TRANSFER_ACK:
        return isoReply(request, reply, out);
    default:
        return fail(request, "reply of an unexpected type", out);
    }
}

void buildKernelErrorReply(const PendingRequest& request, int32_t status, KernelReply& out)
{
    // Resets every output a previous build may have set, so this also serves as fail's full
    // replacement of out.
    out.data = nullptr;
    out.dataLength = 0;
    out.packed.clear();
    const uint32_t packets = isoPacketCount(request.header);
    // Every descriptor gets this status with an actual length of 0; when the request's descriptor
    // bytes do not match its packet count, no descriptors are written at all.
    if (packets > 0 && request.isoPackets.size() == size_t{packets} * kUsbipIsoDescriptorSize) {
        out.isoDescriptors.assign(size_t{packets} * kUsbipIsoDescriptorSize, 0);
        for (uint32_t i = 0; i < packets; ++i)
            putIsoDescriptor(request, i, 0, status, out);
    } else {
        out.isoDescriptors.clear();
    }
    writeHeader(request.header, {status, 0, 0, 0}, out);
}

void buildSetAddressReply(const UsbipHeader& request, KernelReply& out)
{
    PendingRequest local;
    local.header = request;
    // With the packet count forced to 0, no descriptors are written and the header leaves out the
    // isochronous fields; the answer is status 0 with nothing transferred.
    local.header.numberOfPackets = 0;
    buildKernelErrorReply(local, 0, out);
}

void buildUnlinkReply(const UsbipHeader& unlink, const UsbipHeader& cancelled, uint8_t out[kUsbipHeaderSize])
{
    UsbipHeader reply;
    reply.command = USBIP_RET_UNLINK;
    reply.seqnum = unlink.seqnum;
    reply.devid = unlink.devid;
    // The direction and endpoint come from the cancelled request, while seqnum and devid come from
    // the unlink; transferFlags carries the status.
    reply.direction = cancelled.direction;
    reply.ep = cancelled.ep;
    reply.transferFlags = static_cast<uint32_t>(kErrnoEconnreset);
    reply.write(out);
}
