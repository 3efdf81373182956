// The USBIP_RET_SUBMIT (and RET_UNLINK) answers the kernel gets: from each kind of server reply,
// byte for byte, and from hostile replies, which must answer the one request with an error and
// never hand the kernel more than it asked for or bytes the reply does not carry.

#include <gtest/gtest.h>

#include "DriverBytes.h"
#include "driver/KernelReply.h"

using namespace driverbytes;

namespace {

// Direction values as the request header carries them: 1 for IN, 0 for OUT.
constexpr uint32_t kIn = 1;
constexpr uint32_t kOut = 0;
// The status -71 (EPROTO) as an unsigned 32-bit pattern; every hostile reply must put it in the
// RET_SUBMIT status word.
constexpr uint32_t kEproto = static_cast<uint32_t>(-71);

// Builds the pending request that a server reply will be matched against, with the reply type it
// expects already chosen.
PendingRequest request(uint32_t seqnum, uint32_t direction, uint32_t ep, int32_t length, const Bytes& setup = Bytes(8, 0),
                       const std::vector<std::pair<uint32_t, uint32_t>>& packets = {})
{
    PendingRequest r;
    r.header.command = 1;
    r.header.seqnum = seqnum;
    // Matches the devid that retSubmit writes, so the expected headers compare equal field for
    // field.
    r.header.devid = 0x00010004;
    r.header.direction = direction;
    r.header.ep = ep;
    r.header.transferBufferLength = length;
    r.header.numberOfPackets = static_cast<int32_t>(packets.size());
    // Always copies 8 bytes, so setup must hold at least 8.
    std::memcpy(r.header.setup, setup.data(), 8);
    for (const auto& [offset, packetLength] : packets)
        r.isoPackets = concat(r.isoPackets, isoDescriptor(offset, packetLength));
    // What the driver sends for such a request, and so the reply it waits for.
    const bool clearHalt = ep == 0 && setup[0] == 0x02 && setup[1] == 0x01 && setup[2] == 0 && setup[3] == 0;
    // The first match decides: any iso packets give 37, then an endpoint 0 setup starting 02 01 00
    // 00 gives 27, other endpoint 0 requests give 14 and the rest 19. For example, request(7,
    // kOut, 0, 0, "0201000081000000") gets 27.
    r.replyType = !packets.empty() ? 37 : clearHalt ? 27 : ep == 0 ? 14 : 19;
    return r;
}

// Header, IN data and descriptors as they would be written to the socket.
Bytes written(const KernelReply& reply)
{
    // Lays out the reply in write order: the header, then data only when dataLength is nonzero,
    // then the iso descriptors, which are empty for non-iso requests.
    Bytes out(reply.header, reply.header + kUsbipHeaderSize);
    if (reply.dataLength)
        out.insert(out.end(), reply.data, reply.data + reply.dataLength);
    return concat(out, reply.isoDescriptors);
}

// The expected header in usbip() word order: command 3, seqnum, devid, direction, ep, status,
// actual, start frame, packet count, error count. Status sits at byte 20 and actual at byte 24,
// which the hostile test reads.
Bytes retSubmit(uint32_t seqnum, uint32_t direction, uint32_t ep, uint32_t status, uint32_t actual,
                uint32_t startFrame = 0, uint32_t packets = 0, uint32_t errors = 0)
{
    return usbip({3, seqnum, 0x00010004, direction, ep, status, actual, startFrame, packets, errors});
}

Bytes repeat(size_t n, uint8_t value)
{
    return Bytes(n, value);
}

// fault records whether buildKernelReply should flag the reply as bad.
struct ReplyCase {
    const char* name;
    PendingRequest request;
    MsgPtr reply;
    Bytes expected;
    bool fault;
};

} // namespace

TEST(KernelReply, EachReplyBecomesItsRetSubmit)
{
    const Bytes setupDescriptor = hex("8006000100001200");
    // The control reply repeats the 8 setup bytes, then two fixed words, then 18 data bytes. The
    // kernel gets only those 18 bytes after its header, with actual set to 18.
    Bytes ctrlAck = concat(setupDescriptor, hex("00000000 12000000"));
    ctrlAck = concat(ctrlAck, repeat(18, 0xD1));
    // One four-byte word, then 64 bytes of data. The expected answer passes on the 64 bytes with
    // actual 64.
    Bytes bulkIn = hex("40000000");
    bulkIn = concat(bulkIn, repeat(64, 0xB1));

    ReplyCase cases[] = {
        {"control IN with 18 descriptor bytes", request(1, kIn, 0, 64, setupDescriptor),
         message(14, ctrlAck, 9, 1), concat(retSubmit(1, kIn, 0, 0, 18), repeat(18, 0xD1)), false},
        {"control OUT: the length, no data", request(2, kOut, 0, 8, hex("2109000200000800")),
         message(14, concat(hex("2109000200000800"), hex("00000000 08000000")), 9, 2), retSubmit(2, kOut, 0, 0, 8),
         false},
        {"control stall", request(3, kIn, 0, 10, hex("8006000600000a00")),
         message(14, concat(hex("8006000600000a00"), hex("E0FFFFFF 00000000")), 9, 3),
         retSubmit(3, kIn, 0, static_cast<uint32_t>(-32), 0), false},
        {"bulk IN of 64", request(4, kIn, 2, 512), message(19, bulkIn, 9, 4),
         concat(retSubmit(4, kIn, 2, 0, 64), repeat(64, 0xB1)), false},
        {"bulk OUT of 512: the header only", request(5, kOut, 2, 512), message(19, hex("00020000"), 9, 5),
         retSubmit(5, kOut, 2, 0, 512), false},
        {"bulk error", request(6, kIn, 2, 512), message(19, hex("E0FFFFFF"), 9, 6),
         retSubmit(6, kIn, 2, static_cast<uint32_t>(-32), 0), false},
        {"clear halt", request(7, kOut, 0, 0, hex("0201000081000000")), message(27, hex("00000000"), 9, 7),
         retSubmit(7, kOut, 0, 0, 0), false},
    };
    // Each case gets a fresh KernelReply, so no earlier case leaves data or a fault behind.
    for (ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        KernelReply reply;
        buildKernelReply(c.request, *c.reply, reply);
        EXPECT_EQ(written(reply), c.expected);
        EXPECT_EQ(reply.fault != nullptr, c.fault);
    }
}

TEST(KernelReply, IsochronousInTakesEachPacketFromItsSlotAndEchoesTheKernelsDescriptors)
{
    // Three packets of 192 bytes, actual lengths 100, 0 and 192: the data region holds them in
    // slots at 0, 192 and 384.
    const PendingRequest req = request(8, kIn, 3, 576, Bytes(8, 0), {{0, 192}, {192, 192}, {384, 192}});
    // Data slots follow the three fixed words and three entries: 100 bytes of 0x11, then 92 and
    // 192 filler bytes of 0xEE, then 192 bytes of 0x33.
    Bytes payload = hex("00000000 02000000 4D000000");
    payload = concat(payload, hex("C0000000 64000000 00000000 C0000000 00000000 EEFFFFFF C0000000 C0000000 00000000"));
    Bytes slots = concat(concat(concat(repeat(100, 0x11), repeat(92, 0xEE)), repeat(192, 0xEE)), repeat(192, 0x33));
    payload = concat(payload, slots);
    KernelReply reply;
    buildKernelReply(req, *message(37, payload, 9, 8), reply);
    ASSERT_EQ(reply.fault, nullptr);
    // actual is 100 + 0 + 192 = 292. The data is the 100 bytes from the slot at 0 followed by the
    // 192 from the slot at 384, so no filler byte reaches the kernel.
    Bytes expected = retSubmit(8, kIn, 3, 0, 292, 77, 3, 2);
    expected = concat(concat(expected, repeat(100, 0x11)), repeat(192, 0x33));
    expected = concat(expected, isoDescriptor(0, 192, 100, 0));
    // The empty packet keeps its status of -18 and gets no bytes in the data.
    expected = concat(expected, isoDescriptor(192, 192, 0, -18));
    expected = concat(expected, isoDescriptor(384, 192, 192, 0));
    EXPECT_EQ(written(reply), expected);
}

TEST(KernelReply, AFailedIsochronousTransferReportsNothingTransferred)
{
    const PendingRequest req = request(9, kIn, 3, 384, Bytes(8, 0), {{0, 192}, {192, 192}});
    // The entries claim data; the result says the transfer failed.
    const Bytes payload = hex("E0FFFFFF 00000000 05000000 C0000000 10000000 E0FFFFFF C0000000 10000000 00000000");
    KernelReply reply;
    buildKernelReply(req, *message(37, payload, 9, 9), reply);
    // A failed transfer has actual 0 and no data, even though both entries claim 16 bytes. The
    // first descriptor takes the transfer's status of -32 and the second reports 0.
    Bytes expected = retSubmit(9, kIn, 3, static_cast<uint32_t>(-32), 0, 5, 2, 0);
    expected = concat(concat(expected, isoDescriptor(0, 192, 0, -32)), isoDescriptor(192, 192, 0, 0));
    EXPECT_EQ(written(reply), expected);
}

TEST(KernelReply, HostileRepliesAnswerTheRequestWithAnErrorAndNothingElse)
{
    const PendingRequest bulkIn = request(10, kIn, 2, 64);
    const PendingRequest ctrlIn = request(11, kIn, 0, 18, hex("8006000100001200"));
    // Two 8-byte packets fill the 16-byte transfer. The OUT request below allows only 12, so two
    // 8-byte entries overrun it.
    const PendingRequest iso = request(12, kIn, 3, 16, Bytes(8, 0), {{0, 8}, {8, 8}});
    const PendingRequest isoOut = request(13, kOut, 3, 12, Bytes(8, 0), {{0, 8}, {8, 8}});
    Bytes isoHead = hex("00000000 00000000 00000000");
    struct Hostile {
        const char* name;
        const PendingRequest& request;
        MsgPtr reply;
    } cases[] = {
        {"bulk: more than the kernel asked for", bulkIn, message(19, concat(hex("80000000"), Bytes(128, 1)))},
        {"bulk: more than the reply carries", bulkIn, message(19, concat(hex("40000000"), Bytes(10, 1)))},
        {"bulk: no result", bulkIn, message(19, hex("4000"))},
        {"control: more than asked", ctrlIn, message(14, concat(hex("8006000100001200 00000000 40000000"), Bytes(64, 1)))},
        {"control: more than carried", ctrlIn, message(14, hex("8006000100001200 00000000 12000000 0102"))},
        {"control: short fixed fields", ctrlIn, message(14, hex("8006000100001200 00000000"))},
        {"clear halt: no status", request(14, kOut, 0, 0, hex("0201000081000000")), message(27, Bytes(2, 0))},
        {"isochronous: fewer entries than the request's packets", iso,
         message(37, concat(isoHead, hex("08000000 08000000 00000000")))},
        {"isochronous: actual over its packet length", iso,
         message(37, concat(isoHead, hex("04000000 08000000 00000000 08000000 00000000 00000000 ") + Bytes(12, 1)))},
        {"isochronous: actual over the kernel's packet", iso,
         message(37, concat(isoHead, hex("10000000 10000000 00000000 08000000 00000000 00000000") + Bytes(24, 1)))},
        {"isochronous: slot past the end of the reply", iso,
         message(37, concat(isoHead, hex("08000000 08000000 00000000 08000000 08000000 00000000") + Bytes(12, 1)))},
        {"isochronous OUT: more than the transfer", isoOut,
         message(37, concat(isoHead, hex("08000000 08000000 00000000 08000000 08000000 00000000")))},
        {"a reply of another type", bulkIn, message(31, hex("00000000"))},
        {"a control reply with data to a bulk request", bulkIn,
         message(14, concat(hex("0000000000000000 00000000 40000000"), Bytes(64, 0xEE)))},
        {"a bulk reply to an isochronous request", iso, message(19, hex("00000000"))},
        {"an isochronous reply to a bulk request", bulkIn,
         message(37, concat(isoHead, hex("08000000 08000000 00000000")) + Bytes(8, 1))},
    };
    // Every case must fail the same way, whatever the fault: status EPROTO, actual 0 and no data.
    for (Hostile& c : cases) {
        SCOPED_TRACE(c.name);
        KernelReply reply;
        buildKernelReply(c.request, *c.reply, reply);
        EXPECT_NE(reply.fault, nullptr);
        EXPECT_EQ(readBe32(reply.header + 20), kEproto);
        EXPECT_EQ(readBe32(reply.header + 24), 0u);
        EXPECT_EQ(reply.dataLength, 0u);
        // An isochronous request still gets its descriptors back, each with nothing in it.
        const uint32_t packets = isoPacketCount(c.request.header);
        // Each descriptor is 16 bytes, and its third word (byte 8) is the actual length, which
        // must be 0. Non-iso requests have 0 packets and so no descriptors.
        ASSERT_EQ(reply.isoDescriptors.size(), packets * 16u);
        for (uint32_t i = 0; i < packets; ++i)
            EXPECT_EQ(readBe32(reply.isoDescriptors.data() + 16 * i + 8), 0u);
    }
}

TEST(KernelReply, LocalAnswers)
{
    KernelReply reply;
    // SET_ADDRESS is answered without a server reply: success with nothing transferred.
    UsbipHeader setAddress = request(1, kOut, 0, 0, hex("0005020000000000")).header;
    buildSetAddressReply(setAddress, reply);
    EXPECT_EQ(written(reply), retSubmit(1, kOut, 0, 0, 0));

    UsbipHeader unlink;
    unlink.command = 2;
    unlink.seqnum = 40;
    unlink.devid = 0x00010004;
    // For an unlink, transferFlags carries the seqnum of the request to cancel, here the 39 given
    // to the request below.
    unlink.transferFlags = 39;
    uint8_t out[48];
    buildUnlinkReply(unlink, request(39, kIn, 1, 8).header, out);
    // The unlink answer has command 4, keeps the unlink's own seqnum of 40, takes direction and ep
    // from the cancelled request, and reports status -104.
    EXPECT_EQ(Bytes(out, out + 48), usbip({4, 40, 0x00010004, 1, 1, static_cast<uint32_t>(-104), 0, 0, 0, 0}));
}
