// Connecting where the network is made to misbehave: inside a private network namespace with
// a firewall rule that drops packets, and a private /etc/hosts that gives a name an IPv6 and
// an IPv4 address.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <netdb.h>

#include <gtest/gtest.h>

#include "IsolatedNetwork.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "net/TCPTransport.h"

namespace {

bool haveCommand(const char* name)
{
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"})
        if (::access((std::string(dir) + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

// Runs body in a network namespace where 127.0.0.2, a local address of its loopback, drops
// every packet; why that could not be set up, empty when body ran.
std::string inSilencedNetwork(const std::function<void()>& body)
{
    if (!haveCommand("nft"))
        return "nft is not installed";
    IsolatedNetwork network;
    network.setupCommands = {
        {"nft", "add", "table", "inet", "silence"},
        {"nft", "add", "chain", "inet", "silence", "in", "{ type filter hook input priority 0 ; }"},
        {"nft", "add", "rule", "inet", "silence", "in", "ip", "daddr", "127.0.0.2", "drop"},
    };
    return network.run(body);
}

TEST(TCPConnectNamespace, SilentAddressIsGivenUpAfterTheLimit)
{
    const std::string failure = inSilencedNetwork([] {
        TCPTransport transport(-1, nullptr, "127.0.0.2", 4000, false);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(transport.connect(), "Could not connect to 127.0.0.2:4000");
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(TCPTransport::kConnectTimeoutMs - 100));
        EXPECT_LT(waited, std::chrono::milliseconds(TCPTransport::kConnectTimeoutMs + 30000));
        EXPECT_TRUE(transport.isClosed());
    });
    if (!failure.empty())
        GTEST_SKIP() << failure;
}

// A connection closed while its connect waits for an answer (at exit, say) does not wait out
// the connect's limit: the close ends the connect (the TLS connect waits in the same way).
TEST(TCPConnectNamespace, ACloseEndsAConnectInProgress)
{
    const std::string failure = inSilencedNetwork([] {
        TCPTransport transport(-1, nullptr, "127.0.0.2", 4000, false);
        std::thread closer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            transport.close();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(transport.connect(), "Could not connect to 127.0.0.2:4000");
        const auto waited = std::chrono::steady_clock::now() - start;
        closer.join();
        EXPECT_LT(waited, std::chrono::milliseconds(TCPTransport::kConnectTimeoutMs / 2));
        EXPECT_TRUE(transport.isClosed());
    });
    if (!failure.empty())
        GTEST_SKIP() << failure;
}

TEST(TCPConnectNamespace, NameWithIpv6AndIpv4AddressesFallsBackToIpv4)
{
    IsolatedNetwork network;
    network.etcFiles["/etc/hosts"] = "::1 dual.portvane.test\n127.0.0.1 dual.portvane.test\n";
    const std::string failure = network.run([] {
        // The peer listens on 127.0.0.1 only, so ::1 refuses.
        PeerProcess peer("echo");
        ASSERT_NE(peer.port, 0);
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* found = nullptr;
        ASSERT_EQ(::getaddrinfo("dual.portvane.test", nullptr, &hints, &found), 0);
        const int firstFamily = found->ai_family;
        ::freeaddrinfo(found);
        ASSERT_EQ(firstFamily, AF_INET6) << "the resolver must offer the IPv6 address first";

        TCPTransport transport(-1, nullptr, "dual.portvane.test", peer.port, false);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(transport.connect(), "");
        // Not after the connect time-out of 7 s for the refused address.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
        EXPECT_EQ(transport.getPeerAddressString(), "127.0.0.1");
        std::vector<uint8_t> sendBuffer;
        MsgPtr ping = allocMessage(MSG_PING, 0);
        LogCapture log;
        ASSERT_TRUE(transport.sendMsg(ping, sendBuffer));
        MsgPtr echoed = transport.readMsg();
        ASSERT_TRUE(echoed);
        EXPECT_EQ(echoed->type, MSG_PING);
        transport.close();
    });
    if (!failure.empty())
        GTEST_SKIP() << failure;
}

TEST(TCPConnectNamespace, UnknownNameGivesTheResolverReason)
{
    IsolatedNetwork network;
    network.etcFiles["/etc/hosts"] = "127.0.0.1 localhost\n";
    network.etcFiles["/etc/resolv.conf"] = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    const std::string failure = network.run([] {
        TCPTransport transport(-1, nullptr, "nowhere.portvane.test", 4000, false);
        const std::string text = transport.connect().ToStdString();
        EXPECT_EQ(text.rfind("Error '", 0), 0u) << text;
        const std::string tail = "' getaddrinfo failed for nowhere.portvane.test:4000";
        ASSERT_GT(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        EXPECT_GT(text.size(), tail.size() + 7) << "the reason is missing";
    });
    if (!failure.empty())
        GTEST_SKIP() << failure;
}

}  // namespace
