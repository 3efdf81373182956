// The framing against the Python protocol test server over TCP loopback: an independent
// reading of the wire format on the other end.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FrameBytes.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "net/TCPTransport.h"

using frames::Bytes;

namespace {

// Set on the connection flags before connecting, and so it appears in the close-mid-frame log line
// as "Connection 9".
constexpr uint16_t kConnectionId = 9;

// The peer's fixed message: payload byte i is i % 251, device address 0x01020304, request id
// 0x1122334455667788, type 16.
Bytes sampleMessage(size_t length)
{
    Bytes payload(length);
    for (size_t i = 0; i < length; ++i)
        payload[i] = static_cast<uint8_t>(i % 251);
    // Overwrites the 8 bytes at offset 17 of the built message with the request id in this
    // machine's byte order. The peer's message must match it byte for byte.
    Bytes message = frames::message(MSG_DEVICE_INFO, payload, 0x01020304);
    const uint64_t requestId = 0x1122334455667788;
    std::memcpy(message.data() + 17, &requestId, 8);
    return message;
}

// Copies msgTotalLength bytes starting at the header, so a comparison covers the header and the
// payload alike.
Bytes bytesOf(const MsgPtr& message)
{
    const auto* raw = reinterpret_cast<const uint8_t*>(message.get());
    return Bytes(raw, raw + msgTotalLength(message.get()));
}

class PeerWire : public ::testing::Test {
protected:
    // Starts the scenario and connects a transport to it.
    void start(const std::string& scenario)
    {
        peer = std::make_unique<PeerProcess>(scenario);
        // PeerProcess leaves port at 0 unless the child's first line was "PORT n"; the assert
        // stops the test before any connect.
        ASSERT_NE(peer->port, 0) << "the protocol test server did not start";
        transport = std::make_unique<TCPTransport>(-1, nullptr, "127.0.0.1", peer->port, false);
        flags.connectionId = kConnectionId;
        transport->setConnection(&flags);
        // An empty string from connect means success.
        ASSERT_EQ(transport->connect(), "");
    }
    void TearDown() override
    {
        // transport is null when start never ran or stopped at an assert.
        if (transport) {
            transport->close();
            transport->releaseSocket();
        }
    }

    std::unique_ptr<PeerProcess> peer;
    std::unique_ptr<TCPTransport> transport;
    ConnectionFlags flags;
};

TEST_F(PeerWire, FramesTrickledOneByteAtATimeAreReassembled)
{
    LogCapture log;
    start("trickle");
    // The trickle scenario sends two messages, with payloads of 100 and 1000 bytes, one byte at a
    // time; each readMsg must return one whole frame.
    for (size_t length : {100u, 1000u}) {
        MsgPtr message = transport->readMsg();
        ASSERT_TRUE(message);
        EXPECT_EQ(bytesOf(message), sampleMessage(length));
    }
    EXPECT_TRUE(log.texts().empty());
}

// What we frame, the peer decodes and reports; what it frames back, we decode.
TEST_F(PeerWire, MessagesCrossBothWaysUnchanged)
{
    struct Case {
        const char* name;
        Bytes message;
        // 1 compressed, 0 stored, -1 either (LZ4 decides)
        int compressed;
    };
    // The case names count whole messages, so each payload is 33 bytes short: 351 + 33 = 384 stays
    // stored and 352 + 33 = 385 is compressed.
    const std::vector<Case> cases = {
        {"header only", frames::message(MSG_PING, {}), 0},
        {"384 bytes", sampleMessage(351), 0},
        {"385 compressible bytes", sampleMessage(352), 1},
        {"4 KiB random", frames::message(MSG_BULK_INT_TRANSFER, frames::randomBytes(4096 - 33)), -1},
        {"64 KiB compressible", frames::message(MSG_BULK_INT_TRANSFER, frames::compressibleBytes(65536 - 33)), 1},
        {"1 MiB random", frames::message(MSG_BULK_INT_TRANSFER, frames::randomBytes((1 << 20) - 33)), 0},
    };
    LogCapture log;
    start("echo");
    // One send buffer is reused across all cases.
    std::vector<uint8_t> sendBuffer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // sendMsg takes a MsgPtr, so each case's bytes are copied into fresh malloc memory.
        MsgPtr outgoing(static_cast<MsgHeader*>(std::malloc(c.message.size())));
        std::memcpy(outgoing.get(), c.message.data(), c.message.size());
        ASSERT_TRUE(transport->sendMsg(outgoing, sendBuffer));
        std::string line;
        ASSERT_TRUE(peer->readLine(line, kPatienceMs));
        std::istringstream report(line);
        std::string word;
        unsigned type = 0, uncompressedSize = 0, compressedSize = 0;
        // The peer reports "GOT type uncompressed compressed", and a compressed size of 0 means
        // the frame was stored.
        report >> word >> type >> uncompressedSize >> compressedSize;
        EXPECT_EQ(word, "GOT") << line;
        // The message type is the first byte of the message.
        EXPECT_EQ(type, c.message[0]);
        EXPECT_EQ(uncompressedSize, c.message.size());
        if (c.compressed >= 0) {
            EXPECT_EQ(compressedSize != 0, c.compressed == 1);
        }
        // The peer frames the same message back on its own, so this checks our decoding of its
        // framing.
        MsgPtr echoed = transport->readMsg();
        ASSERT_TRUE(echoed);
        EXPECT_EQ(bytesOf(echoed), c.message);
    }
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(PeerWire, MisbehavingPeersEndTheReadWithTheirReason)
{
    struct Case {
        const char* scenario;
        // A text ending in '*' is a prefix.
        std::string line;
    };
    const Case cases[] = {
        {"close-mid-frame", "Connection 9 remotely disconnected gracefully (rx)"},
        {"oversize", "Data stream corruption, compressedSize=0, uncompressedSize=52428801"},
        {"corrupt-lz4", "Message decompression error (1033:*"},
        {"bad-payload-length", "Data stream corruption, compressedSize=0, uncompressedSize=133"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        LogCapture log;
        start(c.scenario);
        EXPECT_FALSE(transport->readMsg());
        const auto texts = log.texts();
        ASSERT_EQ(texts.size(), 1u);
        // With a '*', only the text before it is compared; in "(1033:*" that is the error code and
        // not the rest of the line.
        if (c.line.back() == '*')
            EXPECT_EQ(texts[0].substr(0, c.line.size() - 1), c.line.substr(0, c.line.size() - 1));
        else
            EXPECT_EQ(texts[0], c.line);
        // Closes this scenario's transport before the next start replaces it.
        TearDown();
    }
}

}  // namespace
