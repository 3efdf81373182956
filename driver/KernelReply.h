#pragma once

// The USBIP_RET_SUBMIT that answers one kernel request, made from the server's reply and the
// request it answers. Transport-free, so tests and the fuzzer drive it with bytes.
//
// A server is not trusted with the kernel's memory: its actual length is never more than the
// kernel asked for or than the reply carries, an isochronous reply is judged against the
// kernel's own packet count, offsets and lengths (which are echoed; only status and actual
// lengths within them come from the server), and a reply that fails a check answers the one
// request with -EPROTO and nothing transferred instead of reaching the kernel.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/PendingRequests.h"
#include "net/Message.h"

struct KernelReply {
    uint8_t header[kUsbipHeaderSize] = {};
    // IN data: inside the server's reply, or in packed (isochronous).
    const uint8_t* data = nullptr;
    size_t dataLength = 0;
    std::vector<uint8_t> packed;
    std::vector<uint8_t> isoDescriptors;
    // Why the server's reply was not taken as it is; null when it was.
    const char* fault = nullptr;
};

// The reply to request for the server message reply, which must be of the request's reply
// type (request.replyType: 14, 19, 27 or 37); any other type is a fault.
void buildKernelReply(const PendingRequest& request, const MsgHeader& reply, KernelReply& out);
// A reply made here: status, nothing transferred.
void buildKernelErrorReply(const PendingRequest& request, int32_t status, KernelReply& out);
// The immediate answer to a SET_ADDRESS, which the kernel expects from the host controller.
void buildSetAddressReply(const UsbipHeader& request, KernelReply& out);
// The answer to an unlink whose request was still waiting: status -ECONNRESET, the unlink's
// own seqnum, the cancelled request's direction and endpoint.
void buildUnlinkReply(const UsbipHeader& unlink, const UsbipHeader& cancelled, uint8_t out[kUsbipHeaderSize]);

// Number of isochronous packets a request carries (the kernel may send a negative count for
// other transfers; that is none).
inline uint32_t isoPacketCount(const UsbipHeader& header)
{
    return header.numberOfPackets > 0 ? static_cast<uint32_t>(header.numberOfPackets) : 0;
}
