// Both directions of one TLS connection busy at once: the writer sends while the reader
// receives what the server sends meanwhile, through socat and the protocol test server.
// Meant to run under ThreadSanitizer for a long while (PORTVANE_TLS_SOAK_SECONDS, 2 s by
// default); every message must arrive intact on both sides.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "PeerProcess.h"
#include "TlsTestSupport.h"

namespace {

int soakSeconds()
{
    const char* text = std::getenv("PORTVANE_TLS_SOAK_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 2;
}

TEST(TLSSoak, BothDirectionsAtOnce)
{
    ASSERT_TRUE(TestCertificates::get().ok());
    PeerProcess server("duplex");
    ASSERT_GT(server.port, 0);
    SocatTlsFront front(server.port, "server");
    ASSERT_GT(front.port(), 0);
    TlsSettings settings;
    // Stored frames: the sample pattern would shrink to almost nothing, and the server
    // could not read as fast as the buffers between us fill with tiny frames.
    settings.setLong("/Transport/CompressionLimit", 1L << 30);
    TCPTransport transport(-1, &settings, "localhost", front.port(), true);
    ConnectionFlags flags;
    flags.connectionId = 1;
    transport.setConnection(&flags);
    ASSERT_EQ(transport.connect(), "");

    std::atomic<bool> stopWriting{false};
    std::atomic<bool> readerDone{false};
    std::atomic<int> sent{0};
    std::atomic<int> received{0};
    std::atomic<int> damaged{0};
    std::atomic<bool> sawEnd{false};
    std::thread reader([&] {
        while (MsgPtr message = transport.readMsg()) {
            if (message->type == MSG_PING_REPLY) {
                sawEnd.store(true);
                break;
            }
            if (!hasSamplePayload(message.get()))
                damaged.fetch_add(1);
            received.fetch_add(1);
        }
        readerDone.store(true);
    });
    std::thread writer([&] {
        const uint32_t lengths[] = {0, 33, 500, 4000, 16500, 70000};
        std::vector<uint8_t> sendBuffer;
        for (int i = 0; !stopWriting.load(); ++i) {
            MsgPtr message = sampleMessage(lengths[i % 6], MSG_BULK_INT_TRANSFER);
            if (!transport.sendMsg(message, sendBuffer))
                return;
            sent.fetch_add(1);
        }
        // The end of the run: the server stops sending and answers with a ping reply.
        MsgPtr end = allocMessage(MSG_PING, 0);
        transport.sendMsg(end, sendBuffer);
    });
    std::this_thread::sleep_for(std::chrono::seconds(soakSeconds()));
    stopWriting.store(true);
    writer.join();
    for (int waited = 0; !readerDone.load() && waited < 600; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    transport.close();
    reader.join();
    transport.freeSSL();
    EXPECT_TRUE(sawEnd.load());
    std::printf("TLS soak: %d s, %d messages sent, %d received\n", soakSeconds(), sent.load(), received.load());

    std::string report;
    ASSERT_TRUE(server.readLine(report, 40000));
    SCOPED_TRACE(report);
    int serverSent = 0, serverReceived = -1, serverBad = -1;
    ASSERT_EQ(std::sscanf(report.c_str(), "DUPLEX SENT %d RECEIVED %d BAD %d", &serverSent, &serverReceived, &serverBad),
              3)
        << report;
    EXPECT_EQ(serverReceived, sent.load());
    EXPECT_EQ(serverBad, 0);
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_GT(sent.load(), 10);
    EXPECT_GT(received.load(), 10);
    EXPECT_LE(received.load(), serverSent);
}

}  // namespace
