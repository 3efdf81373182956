// Framing of server messages: every frame a peer may send, read through an in-memory stream
// (whole, and one byte per read with EAGAIN between) and through a real socket pair; every
// way a read or write can fail; what sendMsg puts on the wire.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestSupport.h"

#include "MemoryConfigApplication.h"
#include "FrameBytes.h"
#include "LogCapture.h"
#include "MemoryTransport.h"
#include "SocketPair.h"
#include "net/TCPTransport.h"
#include "app/UniqueFd.h"

using frames::Bytes;

namespace {

// The id that setConnection hands the transport; failure lines show it as "Connection 7".
constexpr uint16_t kConnectionId = 7;
// Largest frame size a reader accepts in either size field; one byte more is logged as 52428801.
constexpr uint32_t kMax = 0x3200000;

// Copies header and payload, as long as msgTotalLength says, so comparisons cover the header too.
Bytes bytesOf(const MsgPtr& message)
{
    const auto* raw = reinterpret_cast<const uint8_t*>(message.get());
    return Bytes(raw, raw + msgTotalLength(message.get()));
}

// Builds a MsgPtr over a malloc'd copy of raw bytes, header included, so a prepared byte string
// can be handed to sendMsg.
MsgPtr messageFrom(const Bytes& bytes)
{
    MsgPtr message(static_cast<MsgHeader*>(std::malloc(bytes.size())));
    std::memcpy(message.get(), bytes.data(), bytes.size());
    return message;
}

// An expected line ending in '*' matches every text that starts with what comes before it.
void expectLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected)
{
    std::string all;
    for (const auto& line : actual)
        all += line + "\n";
    ASSERT_EQ(actual.size(), expected.size()) << all;
    for (size_t i = 0; i < expected.size(); ++i) {
        // A trailing "*" pins down only the start of a line, as in "Message decompression error
        // (40:7:-*", where the negative result code is left open.
        if (!expected[i].empty() && expected[i].back() == '*')
            EXPECT_EQ(actual[i].substr(0, expected[i].size() - 1), expected[i].substr(0, expected[i].size() - 1));
        else
            EXPECT_EQ(actual[i], expected[i]);
    }
}

void writeAllTo(int fd, const Bytes& bytes)
{
    // Stops at the first failed or empty send, since the reader may have given up on the stream;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (written <= 0)
            return;
        done += static_cast<size_t>(written);
    }
}

// One read case: the bytes a peer sends, the message readMsg must return and the exact log it must
// leave.
struct ReadCase {
    const char* name;
    Bytes stream;
    // Empty: no message is expected.
    Bytes message;
    std::vector<std::string> log;
};

std::vector<ReadCase> readCases()
{
    using namespace frames;
    // With the 33-byte header, a payload of 7 makes a 40-byte message and a payload of 27 a
    // 60-byte one.
    const Bytes headerOnly = message(MSG_PING, {});
    const Bytes withPayload = message(MSG_DEVICE_INFO, randomBytes(100), 0x01020304);
    const Bytes compressible = message(MSG_BULK_INT_TRANSFER_ACK, compressibleBytes(1000));
    const Bytes small40 = message(MSG_SERVER_TEXT, compressibleBytes(7));  // 40 bytes
    const Bytes small60 = message(MSG_SERVER_TEXT, compressibleBytes(27));  // 60 bytes
    // A 43-byte message (33 + 10) whose header claims 53, so the frame and the header disagree.
    const Bytes lyingLonger = [] {
        Bytes m = message(MSG_SERVER_TEXT, compressibleBytes(10));
        m[29] = 20;  // claims 20 payload bytes, carries 10
        return m;
    }();
    const Bytes lyingShorter = [] {
        Bytes m = message(MSG_SERVER_TEXT, compressibleBytes(500));
        m[29] = 0xF0;  // claims 496 (0x1F0) payload bytes, carries 500
        return m;
    }();
    // Cut to its first 50 bytes below, giving a stream that ends inside the stored data.
    const Bytes storedPayload = stored(withPayload);
    const std::string graceful = "Connection 7 remotely disconnected gracefully (rx)";
    // Decompression errors read (announced size:block size:decoded result): literalBlock(small40)
    // is a token, one extra length byte and 40 literals, 42 bytes, so announcing 50 logs
    // "(50:42:40)"; a block the decoder refuses ends with its negative code.
    return {
        {"header only, stored", stored(headerOnly), headerOnly, {}},
        {"payload, stored", stored(withPayload), withPayload, {}},
        {"payload, LZ4", compressedFrame(lz4Block(compressible), 1033), compressible, {}},
        {"LZ4 block longer than the message", compressedFrame(literalBlock(small40), 40), small40, {}},
        {"uncompressedSize 32", sizes(0, 32), {}, {"Data stream corruption, compressedSize=0, uncompressedSize=32"}},
        {"uncompressedSize 0", sizes(0, 0), {}, {"Data stream corruption, compressedSize=0, uncompressedSize=0"}},
        {"uncompressedSize over the limit", sizes(0, kMax + 1), {},
         {"Data stream corruption, compressedSize=0, uncompressedSize=52428801"}},
        {"compressedSize over the limit", sizes(kMax + 1, 100), {},
         {"Data stream corruption, compressedSize=52428801, uncompressedSize=100"}},
        {"both sizes over the limit", sizes(0xFFFFFFFF, 0xFFFFFFFF), {},
         {"Data stream corruption, compressedSize=4294967295, uncompressedSize=4294967295"}},
        {"stored payloadLength longer than the frame", stored(lyingLonger), {},
         {"Data stream corruption, compressedSize=0, uncompressedSize=43"}},
        {"LZ4 payloadLength shorter than the frame", compressedFrame(lz4Block(lyingShorter), 533), {},
         {"Data stream corruption, compressedSize=" + std::to_string(lz4Block(lyingShorter).size()) +
          ", uncompressedSize=533"}},
        {"LZ4 block decodes short", compressedFrame(literalBlock(small40), 50), {},
         {"Message decompression error (50:42:40)"}},
        {"LZ4 block decodes long", compressedFrame(literalBlock(small60), 50), {},
         {"Message decompression error (50:" + std::to_string(literalBlock(small60).size()) + ":-*"}},
        {"corrupt LZ4 block", compressedFrame({0x1F, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF}, 40), {},
         {"Message decompression error (40:7:-*"}},
        // Rejected from the sizes alone: no data follows, and none is waited for.
        {"LZ4 claim beyond any block's expansion", sizes(1, 256), {}, {"Message decompression error (256:1:-1)"}},
        {"peer closes between frames", {}, {}, {graceful}},
        {"peer closes inside the sizes", Bytes{0, 0, 0, 0, 33}, {}, {graceful}},
        {"peer closes inside stored data", Bytes(storedPayload.begin(), storedPayload.begin() + 50), {}, {graceful}},
        {"compressedSize larger than the data that follows", concat(sizes(1000, 2000), Bytes(100, 0x11)), {},
         {graceful}},
    };
}

class ReadCaseTest : public ::testing::TestWithParam<ReadCase> {
protected:
    // Reads one message through whichever transport the test built, then checks the message, the
    // log lines and their levels.
    void check(Transport& transport)
    {
        ConnectionFlags flags;
        flags.connectionId = kConnectionId;
        transport.setConnection(&flags);
        LogCapture log;
        MsgPtr message = transport.readMsg();
        if (GetParam().message.empty())
            EXPECT_FALSE(message);
        else if (!message)
            ADD_FAILURE() << "no message";
        else
            EXPECT_EQ(bytesOf(message), GetParam().message);
        expectLines(log.texts(), GetParam().log);
        // Disconnect lines, which start with "Connection", are plain messages; every other line,
        // such as corruption, is an error.
        for (const auto& line : log.lines())
            EXPECT_EQ(line.level, line.text.rfind("Connection", 0) == 0 ? wxLOG_Message : wxLOG_Error) << line.text;
    }
};

TEST_P(ReadCaseTest, WholeStreamInMemory)
{
    MemoryTransport transport;
    transport.input = GetParam().stream;
    check(transport);
}

TEST_P(ReadCaseTest, OneByteAtATimeWithRetries)
{
    MemoryTransport transport;
    transport.input = GetParam().stream;
    // One byte per read, with an EAGAIN before each, makes the reader resume in the middle of the
    // sizes, the header and the data.
    transport.readChunk = 1;
    transport.eagainBeforeEachRead = 1;
    check(transport);
}

TEST_P(ReadCaseTest, OverASocketPair)
{
    SocketPair pair;
    ASSERT_TRUE(pair.near.valid());
    // release hands the near descriptor to the transport, which owns it from then on.
    TCPTransport transport(pair.near.release(), nullptr, "pair", 0, false);
    std::thread writer([&] {
        // Shutting the write side after the stream lets the reader see an end instead of waiting.
        writeAllTo(pair.far.get(), GetParam().stream);
        ::shutdown(pair.far.get(), SHUT_WR);
    });
    check(transport);
    // Wake a writer still blocked on a stream the reader gave up on, and close only after it
    // has let go of the descriptor.
    ::shutdown(pair.far.get(), SHUT_RDWR);
    writer.join();
    // The far end is closed only once the writer has joined.
    pair.far.reset();
}

INSTANTIATE_TEST_SUITE_P(Frames, ReadCaseTest, ::testing::ValuesIn(readCases()), NameOfCase());

// Both size fields may equal kMax exactly: a stored message of kMax bytes and an LZ4 block of kMax
// bytes must each be read with no log line.
TEST(Framing, SizesAtTheLimitAreAccepted)
{
    using namespace frames;
    const Bytes big = message(MSG_BULK_INT_TRANSFER_ACK, Bytes(kMax - 33, 0x5A));
    // The run is chosen so that its literal block is exactly kMax bytes, putting compressedSize at
    // the limit.
    const size_t run = literalRunForBlock(kMax);
    ASSERT_GT(run, 33u);
    const Bytes literal = message(MSG_BULK_INT_TRANSFER_ACK, randomBytes(run - 33));
    const Bytes block = literalBlock(literal);
    ASSERT_EQ(block.size(), kMax);
    struct Case {
        Bytes stream;
        // A reference, so a case does not copy a message of some fifty megabytes.
        const Bytes& message;
    };
    const Case cases[] = {{stored(big), big},
                          {compressedFrame(block, static_cast<uint32_t>(literal.size())), literal}};
    for (const Case& c : cases) {
        SocketPair pair;
        TCPTransport transport(pair.near.release(), nullptr, "pair", 0, false);
        // Sending runs on its own thread so that readMsg can drain the pair while it is written.
        std::thread writer([&] { writeAllTo(pair.far.get(), c.stream); });
        LogCapture log;
        MsgPtr message = transport.readMsg();
        writer.join();
        ASSERT_TRUE(message);
        EXPECT_TRUE(bytesOf(message) == c.message);
        EXPECT_TRUE(log.texts().empty());
    }
}

// result and error are what a read returns once the delivered bytes are used up.
struct FailureCase {
    const char* name;
    bool tls;
    int result;
    int error;
    // Bytes of a valid frame that arrive before the failure: 0 fails in the sizes.
    size_t delivered;
    std::string line;
};

TEST(Framing, ReadFailuresAreReportedByCause)
{
    // The frame is 8 size bytes, a 33-byte header and 20 payload bytes; delivering 3 fails inside
    // the sizes and 9 inside the data, which changes the logged phrase.
    const Bytes frame = frames::stored(frames::message(MSG_PING_REPLY, frames::randomBytes(20)));
    const std::vector<FailureCase> cases = {
        {"closed", false, 0, 0, 0, "Connection 7 remotely disconnected gracefully (rx)"},
        {"reset", false, -1, ECONNRESET, 0, "Connection 7 remotely disconnected abruptly (rx)"},
        {"reset in data", false, -1, ECONNRESET, 20, "Connection 7 remotely disconnected abruptly (rx)"},
        {"interrupted", false, -1, EINTR, 0, "Connection 7 socket closed (rx)"},
        {"no errno", false, -1, 0, 12, "Connection 7 closed (rx)"},
        {"other errno in sizes", false, -1, EIO, 3,
         "Connection 7 receiving msg size didnt complete due to error 5, Input/output error"},
        {"other errno in data", false, -1, EIO, 9,
         "Connection 7 receiving msg data didnt complete due to error 5, Input/output error"},
        // A TLS layer reports its own code; errno is whatever an earlier call left, and an
        // EAGAIN there must not make the reader spin.
        {"TLS error with stale EAGAIN", true, -0x7880, EAGAIN, 0,
         "Connection 7 receiving msg size didnt complete due to error -30848, Resource temporarily unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryTransport transport(nullptr, c.tls);
        transport.input.assign(frame.begin(), frame.begin() + static_cast<long>(c.delivered));
        transport.endResult = c.result;
        transport.endErrno = c.error;
        ConnectionFlags flags;
        flags.connectionId = kConnectionId;
        transport.setConnection(&flags);
        LogCapture log;
        EXPECT_FALSE(transport.readMsg());
        expectLines(log.texts(), {c.line});

        // Once the writer has ended, it has told the story already.
        MemoryTransport quiet(nullptr, c.tls);
        quiet.input = transport.input;
        quiet.endResult = c.result;
        quiet.endErrno = c.error;
        flags.writerFinished = true;
        quiet.setConnection(&flags);
        log.clear();
        EXPECT_FALSE(quiet.readMsg());
        EXPECT_TRUE(log.texts().empty());
    }
}

// A reader told to stop returns at once without taking a byte and logs the end as a graceful
// close; once the writer has finished, it logs nothing.
TEST(Framing, ReaderStopEndsTheReadWithoutConsumingBytes)
{
    MemoryTransport transport;
    transport.input = frames::stored(frames::message(MSG_PING_REPLY, {}));
    ConnectionFlags flags;
    flags.connectionId = kConnectionId;
    flags.readerStop = true;
    transport.setConnection(&flags);
    LogCapture log;
    EXPECT_FALSE(transport.readMsg());
    EXPECT_EQ(transport.consumed(), 0u);
    expectLines(log.texts(), {"Connection 7 remotely disconnected gracefully (rx)"});
    flags.writerFinished = true;
    log.clear();
    EXPECT_FALSE(transport.readMsg());
    EXPECT_TRUE(log.texts().empty());
}

// A request for zero bytes reports success at once and never touches the buffer, which may be
// null.
TEST(Framing, ZeroLengthReadIsAlwaysComplete)
{
    MemoryTransport transport;
    EXPECT_GT(transport.recvExactly(nullptr, 0), 0);
}

TEST(Framing, ConsecutiveFramesOfEveryKindAreReadInOrder)
{
    using namespace frames;
    std::vector<Bytes> messages;
    Bytes stream;
    // Payloads of 351 and 352 bytes make messages of 384 and 385 bytes, either side of the default
    // compression limit; each size is sent once stored and once as LZ4, with random bytes seeded
    // by the size.
    for (size_t payload : {0u, 1u, 351u, 352u, 4000u, 70000u}) {
        messages.push_back(message(MSG_CTRL_TRANSFER_ACK, compressibleBytes(payload)));
        stream = concat(stream, stored(messages.back()));
        messages.push_back(message(MSG_CTRL_TRANSFER_ACK, randomBytes(payload, static_cast<unsigned>(payload))));
        const Bytes block = lz4Block(messages.back());
        stream = concat(stream, compressedFrame(block, static_cast<uint32_t>(messages.back().size())));
    }
    MemoryTransport transport;
    transport.input = stream;
    // Chunks of 4093 bytes end reads at points unrelated to frame boundaries, so frames are split
    // across reads.
    transport.readChunk = 4093;
    LogCapture log;
    for (const Bytes& expected : messages) {
        MsgPtr message = transport.readMsg();
        ASSERT_TRUE(message);
        EXPECT_EQ(bytesOf(message), expected);
    }
    // No setConnection was called, so the end of the stream is logged for connection 0.
    EXPECT_FALSE(transport.readMsg());
    expectLines(log.texts(), {"Connection 0 remotely disconnected gracefully (rx)"});
}

// What a hostile size costs before its bytes arrive: the reader blocks waiting for the data
// while the heap is measured.
TEST(Framing, AnnouncedSizesCostMemoryOnlyAsBytesArrive)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator does not report through mallinfo2";
#else
    using namespace frames;
    const Bytes head = message(MSG_BULK_INT_TRANSFER_ACK, {});
    // A stored frame announcing kMax bytes whose header claims the matching payload, followed by
    // only 100 bytes.
    Bytes storedClaim = sizes(0, kMax);
    storedClaim = concat(storedClaim, head);
    storedClaim[8 + 29] = 0xDF;  // payloadLength kMax - 33 = 0x031FFFDF
    storedClaim[8 + 30] = 0xFF;
    storedClaim[8 + 31] = 0x1F;
    storedClaim[8 + 32] = 0x03;
    storedClaim = concat(storedClaim, Bytes(100, 1));
    // An LZ4 frame announcing kMax for both sizes, also followed by only 100 bytes.
    const Bytes compressedClaim = concat(sizes(kMax, kMax), Bytes(100, 1));
    for (const Bytes& stream : {storedClaim, compressedClaim}) {
        SocketPair pair;
        TCPTransport transport(pair.near.release(), nullptr, "pair", 0, false);
        // Main heap plus mmap'd blocks, where large allocations go, so a buffer of kMax bytes
        // would show up.
        const auto heap = [] {
            const struct mallinfo2 info = mallinfo2();
            return info.arena + info.hblkhd;
        };
        LogCapture log;
        const size_t before = heap();
        std::thread reader([&] { EXPECT_FALSE(transport.readMsg()); });
        writeAllTo(pair.far.get(), stream);
        // Gives the reader time to take the 100 bytes and block waiting for the rest.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const size_t during = heap();
        // Closing the far end ends the blocked read, which returns no message.
        pair.far.reset();
        reader.join();
        // Allocating the announced kMax bytes up front, some fifty megabytes, would far exceed
        // this 4 MiB margin.
        EXPECT_LT(during, before + 4 * 1024 * 1024) << "heap before " << before << ", while waiting " << during;
    }
#endif
}

// Messages up to the default limit of 384 bytes go stored; longer ones go compressed unless LZ4
// fails to shorten them, as with random bytes.
TEST(Framing, SendMsgFramesShortMessagesStoredAndLongOnesCompressed)
{
    using namespace frames;
    struct Case {
        const char* name;
        Bytes message;
        bool compressed;
    };
    const std::vector<Case> cases = {
        {"header only", message(MSG_PING, {}), false},
        {"384 bytes", message(MSG_CTRL_TRANSFER, compressibleBytes(351)), false},
        {"385 compressible bytes", message(MSG_CTRL_TRANSFER, compressibleBytes(352)), true},
        {"1 MiB compressible", message(MSG_BULK_INT_TRANSFER, compressibleBytes(1 << 20)), true},
        {"1 MiB random", message(MSG_BULK_INT_TRANSFER, randomBytes(1 << 20)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryTransport transport;
        transport.writeChunk = 1000;  // partial writes continue where they stopped
        std::vector<uint8_t> sendBuffer;
        MsgPtr message = messageFrom(c.message);
        ASSERT_TRUE(transport.sendMsg(message, sendBuffer));
        // On success sendMsg takes the message, leaving the pointer empty.
        EXPECT_FALSE(message);
        const Bytes& out = transport.output;
        ASSERT_GE(out.size(), 8u);
        uint32_t compressedSize, uncompressedSize;
        std::memcpy(&compressedSize, out.data(), 4);
        std::memcpy(&uncompressedSize, out.data() + 4, 4);
        EXPECT_EQ(uncompressedSize, c.message.size());
        // A compressedSize of 0 marks a stored frame; uncompressedSize gives the message length in
        // both kinds.
        EXPECT_EQ(compressedSize != 0, c.compressed);
        if (!c.compressed) {
            EXPECT_EQ(Bytes(out.begin() + 8, out.end()), c.message);
            continue;
        }
        EXPECT_EQ(out.size(), 8u + compressedSize);
        EXPECT_LE(compressedSize, uncompressedSize);
        Bytes decoded(uncompressedSize);
        EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(out.data() + 8),
                                      reinterpret_cast<char*>(decoded.data()), static_cast<int>(compressedSize),
                                      static_cast<int>(decoded.size())),
                  static_cast<int>(uncompressedSize));
        EXPECT_EQ(decoded, c.message);
    }
}

// After kCompressionFailureRun failed attempts in a row, the next kFirstCompressionPause messages
// go stored untried; a failure right after a pause doubles it, and a success resets it.
TEST(Framing, AfterARunOfFailedCompressionsTheAttemptsPauseLongerEachTime)
{
    using namespace frames;
    MemoryTransport transport;
    std::vector<uint8_t> sendBuffer;
    // LZ4 makes the first longer, the second a few bytes shorter (the header's zeros), the
    // third far shorter.
    const Bytes random = message(MSG_BULK_INT_TRANSFER, randomBytes(65536));
    const Bytes nearlyRandom = message(MSG_BULK_INT_TRANSFER, randomBytes(4096));
    const Bytes text = message(MSG_BULK_INT_TRANSFER, compressibleBytes(4096));
    // 'c' for a compressed frame, 's' for a stored one; every frame must decode to its message.
    auto send = [&](std::initializer_list<std::pair<const Bytes*, unsigned>> runs) {
        std::string kinds;
        for (const auto& [bytes, count] : runs) {
            for (unsigned i = 0; i < count; ++i) {
                // Cleared so each frame's sizes sit at the start of output.
                transport.output.clear();
                MsgPtr outgoing = messageFrom(*bytes);
                EXPECT_TRUE(transport.sendMsg(outgoing, sendBuffer));
                uint32_t compressedSize;
                std::memcpy(&compressedSize, transport.output.data(), 4);
                kinds += compressedSize ? 'c' : 's';
                Bytes decoded(bytes->size());
                if (compressedSize)
                    LZ4_decompress_safe(reinterpret_cast<const char*>(transport.output.data() + 8),
                                        reinterpret_cast<char*>(decoded.data()), static_cast<int>(compressedSize),
                                        static_cast<int>(decoded.size()));
                else
                    decoded.assign(transport.output.begin() + 8, transport.output.end());
                EXPECT_EQ(decoded, *bytes);
            }
        }
        return kinds;
    };
    // With run R and pause P, the second call gives R stored failures, then P text messages stored
    // untried, then one compressed: R + P "s" and a "c".
    const unsigned run = Transport::kCompressionFailureRun;
    // In the last call R failures bring a pause of P, one more failure right after it doubles the
    // pause to 2P, so R + P + 1 random and 2P text messages go stored, R + 3P + 1 in all, before
    // the last text compresses.
    const unsigned pause = Transport::kFirstCompressionPause;

    // A run one short of the limit, then data that compresses: no pause.
    EXPECT_EQ(send({{&random, run - 1}, {&text, 1}}), std::string(run - 1, 's') + "c");
    // A whole run: the next messages go stored without an attempt, compressible or not.
    EXPECT_EQ(send({{&random, run}, {&text, pause + 1}}), std::string(run + pause, 's') + "c");
    // That success ended the pauses; a new run pauses as briefly as the first. Savings of a
    // few bytes count as failures: those frames go compressed, and then the pause begins.
    EXPECT_EQ(send({{&nearlyRandom, run + 1}, {&text, pause}}), std::string(run, 'c') + std::string(pause, 's') + "c");
    // A failure right after a pause doubles the next one.
    EXPECT_EQ(send({{&random, run + pause + 1}, {&text, 2 * pause + 1}}), std::string(run + 3 * pause + 1, 's') + "c");
}

// The configured limit is the largest message sent stored: 33 + 67 = 100 bytes goes stored, 101
// goes compressed.
TEST(Framing, CompressionLimitComesFromTheConfiguration)
{
    MemoryConfigApplication application;
    application.setLong("/Transport/CompressionLimit", 100);
    MemoryTransport transport(&application);
    EXPECT_EQ(transport.getCompressionLimit(), 100);
    std::vector<uint8_t> sendBuffer;
    MsgPtr atLimit = messageFrom(frames::message(MSG_CTRL_TRANSFER, frames::compressibleBytes(67)));
    ASSERT_TRUE(transport.sendMsg(atLimit, sendBuffer));
    // The first byte is the low byte of the little-endian compressedSize, 0 for a stored frame.
    EXPECT_EQ(transport.output[0], 0);
    transport.output.clear();
    MsgPtr overLimit = messageFrom(frames::message(MSG_CTRL_TRANSFER, frames::compressibleBytes(68)));
    ASSERT_TRUE(transport.sendMsg(overLimit, sendBuffer));
    EXPECT_NE(transport.output[0], 0);
    // Without an application the limit is the default 384.
    EXPECT_EQ(MemoryTransport().getCompressionLimit(), 384);
}

// A message one byte over kMax is dropped with an error logged and flags.error set, yet sendMsg
// returns true and writes nothing, so the frames after it still go out intact.
TEST(Framing, MessageTooBigIsDroppedAndTheStreamGoesOn)
{
    MemoryTransport transport;
    ConnectionFlags flags;
    flags.connectionId = kConnectionId;
    transport.setConnection(&flags);
    std::vector<uint8_t> sendBuffer;
    // Only the header is read before the size is refused, so a header-only block may claim it.
    MsgPtr tooBig = allocMessage(MSG_BULK_INT_TRANSFER, 0);
    // kMax - 32 plus the 33-byte header totals kMax + 1, logged as 52428801.
    tooBig->payloadLength = kMax - 32;
    LogCapture log;
    EXPECT_TRUE(transport.sendMsg(tooBig, sendBuffer));
    EXPECT_FALSE(tooBig);
    EXPECT_TRUE(flags.error);
    EXPECT_TRUE(transport.output.empty());
    expectLines(log.texts(), {"Msg too big (52428801 bytes) to send!"});
    EXPECT_EQ(log.lines()[0].level, wxLOG_Error);

    MsgPtr atLimit = allocMessage(MSG_BULK_INT_TRANSFER, kMax - 33);
    MsgPtr next = allocMessage(MSG_PING, 0);
    EXPECT_TRUE(transport.sendMsg(atLimit, sendBuffer));
    EXPECT_TRUE(transport.sendMsg(next, sendBuffer));
    // The output is read back to show that the two frames sent after the refused one are intact.
    transport.input = transport.output;
    MsgPtr first = transport.readMsg();
    ASSERT_TRUE(first);
    EXPECT_EQ(msgTotalLength(first.get()), kMax);
    MsgPtr second = transport.readMsg();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->type, MSG_PING);
}

// A failed write returns false and leaves the message with its owner; the cause picks the log
// line, and once the reader has finished, no line is written.
TEST(Framing, WriteFailuresKeepTheMessageAndAreReportedByCause)
{
    // In the TLS cases the transport's own code picks the line: one code reads as an abrupt
    // disconnect, another is logged by its number with errno's text.
    const std::vector<FailureCase> cases = {
        {"closed", false, 0, 0, 0, "Connection 7 remotely disconnected gracefully (tx)"},
        {"reset", false, -1, ECONNRESET, 10, "Connection 7 remotely disconnected abruptly (tx)"},
        {"interrupted", false, -1, EINTR, 0, "Connection 7 socket closed (tx)"},
        {"no errno", false, -1, 0, 0, "Connection 7 closed (tx)"},
        {"broken pipe", false, -1, EPIPE, 20, "Connection 7 sending msg didnt complete due to error 32, Broken pipe"},
        {"TLS error", true, -0x4E, ECONNRESET, 0, "Connection 7 remotely disconnected abruptly (tx)"},
        {"TLS other error", true, -0x7780, EIO, 0,
         "Connection 7 sending msg didnt complete due to error -30592, Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool readerFinished : {false, true}) {
            MemoryTransport transport(nullptr, c.tls);
            // writeLimit bytes are accepted before the write fails with the given result and
            // errno.
            transport.writeLimit = c.delivered;
            transport.writeFailResult = c.result;
            transport.writeFailErrno = c.error;
            ConnectionFlags flags;
            flags.connectionId = kConnectionId;
            flags.readerFinished = readerFinished;
            transport.setConnection(&flags);
            std::vector<uint8_t> sendBuffer;
            MsgPtr message = allocMessage(MSG_PING, 40);
            LogCapture log;
            EXPECT_FALSE(transport.sendMsg(message, sendBuffer));
            EXPECT_TRUE(message);
            if (readerFinished)
                EXPECT_TRUE(log.texts().empty());
            else
                expectLines(log.texts(), {c.line});
        }
    }
}

// Both ends are real transports: every size and kind of payload, including sizes beyond the
// eager allocation, crosses a socket pair and arrives unchanged.
TEST(Framing, RoundTripOverASocketPair)
{
    using namespace frames;
    std::vector<Bytes> messages;
    // Payloads up to 3 MiB, either side of the compression limit, each once compressible and once
    // random.
    for (size_t payload : {0u, 351u, 352u, 4096u, 65536u, 1u << 20, 3u << 20}) {
        messages.push_back(message(MSG_BULK_INT_TRANSFER, compressibleBytes(payload)));
        messages.push_back(message(MSG_BULK_INT_TRANSFER, randomBytes(payload, static_cast<unsigned>(payload))));
    }
    SocketPair pair;
    TCPTransport sender(pair.near.release(), nullptr, "a", 0, false);
    TCPTransport receiver(pair.far.release(), nullptr, "b", 0, false);
    LogCapture log;
    // Sending runs on its own thread so the receiver can drain the pair while it is written.
    std::thread writer([&] {
        std::vector<uint8_t> sendBuffer;
        for (const Bytes& bytes : messages) {
            MsgPtr message = messageFrom(bytes);
            EXPECT_TRUE(sender.sendMsg(message, sendBuffer));
        }
    });
    for (const Bytes& expected : messages) {
        MsgPtr message = receiver.readMsg();
        ASSERT_TRUE(message);
        EXPECT_EQ(bytesOf(message), expected);
    }
    writer.join();
    // Neither end logged a failure or a disconnect.
    EXPECT_TRUE(log.texts().empty());
}

}  // namespace
