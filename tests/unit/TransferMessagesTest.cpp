// The transfer messages between the client driver and a server, byte for byte from their
// layouts, the readers of the replies against short and lying payloads, and the one-byte local
// addresses of remote devices.

#include <functional>

#include <gtest/gtest.h>

#include "DriverBytes.h"
#include "LogCapture.h"
#include "driver/LocalAddressTable.h"
#include "driver/TransferMessages.h"

using namespace driverbytes;

namespace {

// type, timeout, 12 reserved, request id, device address, payload length, payload.
Bytes expectedMessage(uint8_t type, uint32_t timeout, uint64_t requestId, uint32_t address, const Bytes& payload)
{
    // The header comes to 33 bytes before the payload: the type byte and 4-byte timeout take 5,
    // the reserved area pads to 17, and the request id, address and payload length add 8, 4 and 4.
    // Every multi-byte field is little-endian.
    Bytes b{type};
    le32(b, timeout);
    // Grows the 5 bytes written so far to 17, so the 12 reserved bytes are zero.
    b.resize(17, 0);
    // The 64-bit request id goes out low half first, which is the same as writing it little-endian
    // in one piece.
    le32(b, static_cast<uint32_t>(requestId));
    le32(b, static_cast<uint32_t>(requestId >> 32));
    le32(b, address);
    // The length counts the payload only, never the 33 header bytes.
    le32(b, static_cast<uint32_t>(payload.size()));
    return concat(b, payload);
}

// The builder is a function so that each message is made inside its own SCOPED_TRACE, and a
// builder that fails names its case.
struct BuildCase {
    const char* name;
    std::function<MsgPtr()> build;
    Bytes expected;
};

} // namespace

TEST(TransferMessages, RequestsAreBuiltFieldByField)
{
    // A standard USB setup packet: device-to-host GET_DESCRIPTOR for the device descriptor,
    // wLength 18. The first case carries it after two 4-byte words, so 16 payload bytes and 33 +
    // 16 = 49 bytes in all.
    const Bytes getDescriptor = hex("80 06 00 01 00 00 12 00");
    const BuildCase cases[] = {
        {"control IN: GET_DESCRIPTOR, 49 bytes",
         [&] { return buildCtrlTransfer(7, 0x1234, 2, getDescriptor.data(), 0); },
         expectedMessage(13, 3000, 7, 0x1234, hex("00000000 02000000 8006000100001200"))},
        {"control OUT with 8 data bytes (filled later)",
         [&] { return buildCtrlTransfer(8, 1, 0, hex("21 09 00 02 00 00 08 00").data(), 8); },
         expectedMessage(13, 3000, 8, 1, hex("00000000 00000000 2109000200000800 0000000000000000"))},
        {"bulk IN, 512 bytes wanted", [] { return buildBulkIntTransfer(9, 5, 0x82, 2, kPipeBulk, 512, 0); },
         expectedMessage(18, 3000, 9, 5, hex("82000000 02 03000000 00020000"))},
        {"interrupt OUT of 4 bytes", [] { return buildBulkIntTransfer(10, 5, 0x01, 0, kPipeInterrupt, 4, 4); },
         expectedMessage(18, 3000, 10, 5, hex("01000000 00 01000000 04000000 00000000"))},
        {"clear halt of 0x81", [] { return buildClearHalt(11, 5, 0x81); },
         expectedMessage(26, 0, 11, 5, hex("81000000"))},
        {"abort endpoint: request id 0", [] { return buildAbortEndpoint(5, 0x81); },
         expectedMessage(30, 0, 0, 5, hex("81000000"))},
        {"isochronous IN, 3 packets of 192: 17 + 36",
         [] {
             // The builder leaves each 12-byte packet entry zeroed; only the first word of each is
             // set afterwards, to 192, and 3 × 192 = 576 is the total the builder was given.
             MsgPtr m = buildIsoTransfer(12, 5, 0x83, 4, 576, 100, 3, 0);
             for (uint32_t i = 0; i < 3; ++i)
                 setIsoRequestPacketLength(*m, i, 192);
             return m;
         },
         expectedMessage(36, 0, 12, 5,
                         hex("83000000 04 40020000 64000000 03000000"
                             "C0000000 00000000 00000000 C0000000 00000000 00000000 C0000000 00000000 00000000"))},
        {"connection closed: the id in the address field", [] { return buildConnectionClosed(5); },
         expectedMessage(38, 0, 0, 5, {})},
        {"unbind notice", [] { return buildUnbindNotice(77); }, expectedMessage(7, 0, 0, 77, {})},
    };
    // ASSERT_TRUE returns from the whole test body, so a null message also skips the cases after
    // it.
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        MsgPtr m = c.build();
        ASSERT_TRUE(m);
        // The expected bytes include the header, so a wrong type, timeout, id or length field
        // fails as surely as wrong payload bytes.
        EXPECT_EQ(whole(m.get()), c.expected);
    }
}

TEST(TransferMessages, OutDataFollowTheFixedFieldsAndPacketEntries)
{
    MsgPtr ctrl = buildCtrlTransfer(1, 1, 0, hex("21090002 00000300").data(), 3);
    MsgPtr bulk = buildBulkIntTransfer(1, 1, 2, 0, kPipeBulk, 512, 512);
    MsgPtr iso = buildIsoTransfer(1, 1, 3, 0, 64, 0, 2, 64);
    // Control OUT data start after the two 4-byte words and the 8-byte setup packet: 16 bytes into
    // the payload.
    EXPECT_EQ(transferData(*ctrl) - msgPayload(ctrl.get()), 16);
    // 13 fixed bytes plus the 512 OUT bytes give 525.
    EXPECT_EQ(uint32_t{bulk->payloadLength}, 525u);
    EXPECT_EQ(transferData(*bulk) - msgPayload(bulk.get()), 13);
    // 17 fixed bytes, two 12-byte packet entries and the 64 OUT bytes; the data begin at 17 + 24 =
    // 41.
    EXPECT_EQ(uint32_t{iso->payloadLength}, 17u + 24u + 64u);
    EXPECT_EQ(transferData(*iso) - msgPayload(iso.get()), 41);
    // 8 packets of 1024 for IN: 17 + 96.
    EXPECT_EQ(uint32_t{buildIsoTransfer(1, 1, 0x81, 0, 8192, 0, 8, 0)->payloadLength}, 113u);
    // Nothing is built that could not travel in a frame.
    EXPECT_FALSE(buildBulkIntTransfer(1, 1, 2, 0, kPipeBulk, 0, kMaxFrameSize));
}

TEST(TransferMessages, LocalAcknowledgementsCarryTheirRequestsIdentity)
{
    // The abort is built with request id 0, so the id is set by hand to show that the
    // acknowledgement copies all 64 bits.
    MsgPtr abort = buildAbortEndpoint(0x01020304, 0x81);
    abort->requestId = 0x1122334455667788ull;
    // The acknowledgement takes the type one above its request's, 30 to 31 here, keeps the request
    // id and address, and carries the status as a little-endian int32: -19 is EDFFFFFF.
    MsgPtr ack = buildLocalAck(*abort, -19);
    EXPECT_EQ(whole(ack.get()), expectedMessage(31, 0, 0x1122334455667788ull, 0x01020304, hex("EDFFFFFF")));
    MsgPtr request28 = message(28, {}, 9, 5);
    // The same rule for type 28: it becomes 29, keeps id 5 and address 9, and status 0 gives four
    // zero bytes.
    EXPECT_EQ(whole(buildLocalAck(*request28, 0).get()), expectedMessage(29, 0, 5, 9, hex("00000000")));
}

TEST(TransferMessages, RepliesAreReadOnlyWithinTheirPayload)
{
    CtrlTransferAck ctrl;
    // A control acknowledgement needs the 8-byte setup packet, a 4-byte status and a 4-byte
    // length, 16 bytes; 15 is one short.
    EXPECT_FALSE(readCtrlTransferAck(*message(14, Bytes(15, 0)), ctrl));
    // E0FFFFFF is -32 and 12000000 is 18, while only the two bytes AABB follow: the reader accepts
    // the claim and reports both numbers.
    ASSERT_TRUE(readCtrlTransferAck(*message(14, hex("8006000100001200 E0FFFFFF 12000000 AABB")), ctrl));
    EXPECT_EQ(ctrl.status, -32);
    EXPECT_EQ(ctrl.actualLength, 18u);  // as claimed
    EXPECT_EQ(ctrl.carried, 2u);        // as carried

    BulkIntTransferAck bulk;
    // The 4-byte result is the only fixed field, so 3 bytes are refused; whatever follows it
    // counts as carried data, 4 bytes below.
    EXPECT_FALSE(readBulkIntTransferAck(*message(19, Bytes(3, 0)), bulk));
    ASSERT_TRUE(readBulkIntTransferAck(*message(19, hex("40000000 01020304")), bulk));
    EXPECT_EQ(bulk.result, 64);
    EXPECT_EQ(bulk.carried, 4u);

    // Starts at 1 so that reading 0 proves the reader wrote it.
    int32_t status = 1;
    EXPECT_FALSE(readStatusReply(*message(27, Bytes(3, 0)), status));
    ASSERT_TRUE(readStatusReply(*message(27, hex("00000000")), status));
    EXPECT_EQ(status, 0);

    IsoTransferAck iso;
    // The reader's pointers are into the message: it lives as long as they are used.
    MsgPtr isoReply = message(37, hex("00000000 01000000 4D000000 08000000 04000000 00000000 AABBCCDD 00000000"));
    // The count is the request's: two entries do not fit in this reply, one does.
    EXPECT_FALSE(readIsoTransferAck(*isoReply, 2, iso));
    // The fixed part is three words, here 0, an error count of 1 and a start frame of 77, and each
    // packet entry takes 12 more bytes: one entry ends at 24 of the 32 bytes and leaves 8 bytes of
    // data, while two would need 36.
    ASSERT_TRUE(readIsoTransferAck(*isoReply, 1, iso));
    EXPECT_EQ(iso.errorCount, 1u);
    EXPECT_EQ(iso.startFrame, 77u);
    EXPECT_EQ(iso.packet(0).packetLength, 8u);
    EXPECT_EQ(iso.packet(0).actualLength, 4u);
    EXPECT_EQ(iso.dataLength, 8u);
}

TEST(TransferMessages, ABindAcknowledgementNeedsItsDescriptorAreaAndATerminatedName)
{
    // The fixed area ends where the name begins; the status is at offset 0, the speed at offset 4
    // and the descriptors start at offset 5.
    Bytes full(kBindAckNameOffset, 0);
    full[0] = 1;
    full[4] = 2;
    full[5] = 0x12;  // the device descriptor's bLength
    const std::string name = "Disk";
    Bytes named = full;
    named.insert(named.end(), name.begin(), name.end());
    // The reader needs this zero: the same bytes without it are refused below.
    named.push_back(0);

    BindAck ack;
    MsgPtr bound = message(39, named);
    ASSERT_TRUE(readBindAck(*bound, ack));
    EXPECT_EQ(ack.status, 1);
    EXPECT_EQ(ack.speed, 2);
    EXPECT_EQ(ack.descriptors[0], 0x12);
    EXPECT_EQ(ack.name, "Disk");

    Bytes unterminated = named;
    unterminated.pop_back();
    EXPECT_FALSE(readBindAck(*message(39, unterminated), ack));
    // The fixed area alone holds no name and no terminator, and is refused.
    EXPECT_FALSE(readBindAck(*message(39, full), ack));
    // Four bytes do not reach the end of the fixed area.
    EXPECT_FALSE(readBindAck(*message(39, Bytes(4, 0)), ack));
}

// Local addresses ---------------------------------------------------------------------------------

TEST(LocalAddresses, PairsKeepTheirAddressAndNewPairsTakeTheLowestFree)
{
    LocalAddressTable table;
    // Addresses 0 to 3 are never handed out, so the first pair takes 4 and the next 5; asking
    // again for a known pair returns its address instead of a new one.
    EXPECT_EQ(table.compress(100, 1), 4);
    EXPECT_EQ(table.compress(200, 1), 5);
    EXPECT_EQ(table.compress(100, 1), 4);
    // The same device address on another connection is another device.
    EXPECT_EQ(table.compress(100, 2), 6);
    EXPECT_EQ(table.lookup(5), (DeviceKey{200, 1}));
    // Only the low byte of a devid names the device; 0 to 3 and 255 name none.
    EXPECT_EQ(table.lookup(0x105), (DeviceKey{200, 1}));
    // 7 has not been handed out yet; 0, 3 and 255 never are.
    for (uint32_t never : {0u, 3u, 7u, 255u})
        EXPECT_EQ(table.lookup(never), DeviceKey{});

    // Frees 4 and 5, both held by connection 1, and leaves 6 to connection 2.
    table.clearConnection(1);
    EXPECT_EQ(table.lookup(4), DeviceKey{});
    EXPECT_EQ(table.lookup(6), (DeviceKey{100, 2}));
    // A pair that still holds an address finds it above a free one; a new one takes 4.
    EXPECT_EQ(table.compress(100, 2), 6);
    // 4 and 5 are free again and are taken lowest first.
    EXPECT_EQ(table.compress(300, 3), 4);
    EXPECT_EQ(table.compress(301, 3), 5);
}

TEST(LocalAddresses, TheTableHolds251PairsAndRefusesTheNext)
{
    LogCapture log;
    LocalAddressTable table;
    // Addresses 4 to 254 are 251 values; pair i gets 4 + i, and its connection cycles through 1,
    // 2, 3.
    for (uint32_t i = 0; i < 251; ++i)
        ASSERT_EQ(table.compress(1000 + i, static_cast<uint16_t>(1 + i % 3)), 4 + i);
    for (uint32_t i = 0; i < 251; ++i)
        ASSERT_EQ(table.lookup(4 + i), (DeviceKey{1000 + i, static_cast<uint16_t>(1 + i % 3)}));
    // 0 is the refusal, and the single log line is its only other trace.
    EXPECT_EQ(table.compress(5000, 1), 0);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Internal error, out of addresses!"});
    // Connection 2 held every third address from 5 on.
    table.clearConnection(2);
    // Connection 2 held the pairs with i % 3 == 1, i = 1, 4, 7 and on, so addresses 5, 8, 11 and
    // on; the two lowest free ones go to the next two pairs.
    EXPECT_EQ(table.compress(5000, 1), 5);
    EXPECT_EQ(table.compress(5001, 1), 8);
}
