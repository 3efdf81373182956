// The TLS transport against real TLS peers (socat in front of the protocol test server,
// openssl s_server) and against misbehaving sockets: certificate checks, client keys and
// their passwords, the texts of every refusal, handshake limits, and close while the reader,
// the writer or a password request is waiting.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "PeerProcess.h"
#include "PostedEvents.h"
#include "TlsTestSupport.h"
#include "app/Translation.h"
#include "net/KeyPasswordRequest.h"
#include "net/SSLPasswordCache.h"
#include "app/UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kVerifyFailed = "X509 - Certificate verification failed, e.g. CRL, CA or signature check failed";

// A listening socket on 127.0.0.1 and an ephemeral port.
struct LoopbackListener {
    LoopbackListener()
    {
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), 8) != 0) {
            fd.reset();
            return;
        }
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    UniqueFd accept() { return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

    UniqueFd fd;
    int port = 0;
};

bool descriptorOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class TLSTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestCertificates::get().ok()) << "openssl could not make the test certificates";
        SSLPasswordCache::instance().clear();
    }
    static std::string cert(const std::string& name) { return TestCertificates::get().path(name); }
};

// Messages of every framing kind make the round trip through socat and the protocol test
// server; the client presents its certificate (certificate and key in one file) because socat
// insists, and the server's name is checked because the host is a DNS name.
TEST_F(TLSTransport, EchoThroughSocatWithClientCertificate)
{
    PeerProcess echo("echo");
    ASSERT_GT(echo.port, 0);
    SocatTlsFront front(echo.port, "server", true);
    ASSERT_GT(front.port(), 0);
    TlsSettings settings(cert("client"));
    TCPTransport transport(-1, &settings, "localhost", front.port(), true);
    ConnectionFlags flags;
    flags.connectionId = 4;
    transport.setConnection(&flags);
    ASSERT_EQ(transport.connect(), "");
    std::vector<uint8_t> sendBuffer;
    for (uint32_t length : {0u, 100u, 352u, 5000u, 300000u}) {
        SCOPED_TRACE(length);
        MsgPtr message = sampleMessage(length);
        ASSERT_TRUE(transport.sendMsg(message, sendBuffer));
        MsgPtr echoed = transport.readMsg();
        ASSERT_TRUE(echoed);
        const uint32_t echoedLength = echoed->payloadLength;
        EXPECT_EQ(echoedLength, length);
        EXPECT_TRUE(hasSamplePayload(echoed.get()));
    }
    const wxString info = transport.getPeerCertificateInfo();
    EXPECT_NE(info.find("subject name      : CN=localhost"), wxString::npos) << info;
    EXPECT_NE(info.find("issuer name       : CN=Portvane Test CA"), wxString::npos) << info;
    EXPECT_EQ(info.find_first_of("\t\r\n"), wxString::npos);
    EXPECT_EQ(transport.getPeerAddressString(), "127.0.0.1");
    transport.close();
    transport.freeSSL();
    EXPECT_EQ(transport.getPeerCertificateInfo(), "");
    EXPECT_TRUE(transport.isClosed());
}

// A numeric host is checked by the chain alone; a DNS name must also be the certificate's.
TEST_F(TLSTransport, CertificateNamesAreComparedOnlyForDnsNames)
{
    struct Case {
        const char* host;
        bool accepted;
    };
    for (const Case& c : {Case{"127.0.0.1", true}, Case{"localhost", false}}) {
        SCOPED_TRACE(c.host);
        LoopbackListener target;
        SocatTlsFront front(target.port, "server-otherhost");
        ASSERT_GT(front.port(), 0);
        TlsSettings settings;
        TCPTransport transport(-1, &settings, c.host, front.port(), true);
        const wxString result = transport.connect();
        if (c.accepted) {
            EXPECT_EQ(result, "");
            EXPECT_NE(transport.getPeerCertificateInfo().find("CN=otherhost"), wxString::npos);
        } else {
            EXPECT_EQ(result, wxString::Format("Error -0x2700 during SSL handshake when connecting to localhost:%d, %s",
                                               front.port(), kVerifyFailed));
        }
    }
}

TEST_F(TLSTransport, ServerCertificatesThatDoNotVerifyAreRefused)
{
    for (const char* certificate : {"server-rogue", "server-expired", "server-otherhost"}) {
        SCOPED_TRACE(certificate);
        LoopbackListener target;
        SocatTlsFront front(target.port, certificate);
        ASSERT_GT(front.port(), 0);
        TlsSettings settings;
        TCPTransport transport(-1, &settings, "localhost", front.port(), true);
        EXPECT_EQ(transport.connect(), wxString::Format("Error -0x2700 during SSL handshake when connecting to "
                                                        "localhost:%d, %s",
                                                        front.port(), kVerifyFailed));
        EXPECT_EQ(transport.getPeerCertificateInfo(), "");
    }
}

// Settings that cannot work fail before any connection is made (port 1 is never contacted).
TEST_F(TLSTransport, BadSettingsFailBeforeConnecting)
{
    const std::string missing = "/nonexistent/portvane.pem";
    struct Case {
        const char* name;
        std::string clientSetting;
        std::string caFile;
        wxString expected;
    };
    const Case cases[] = {
        {"no CA file", "", "",
         "You must specify the SSLCAFile in the settings when connecting to localhost:1. In the client right click USB "
         "Hubs->Advanced Settings->Certificate Authority File"},
        {"CA file missing", "", missing,
         "Error -0x3e00 loading CA certificate when connecting to localhost:1, PK - Read/write of file failed. "
         "Double-check the setting USB Hubs->Advanced Settings->Certificate Authority File"},
        {"CA file empty", "", cert("empty"),
         "Error -0x2180 loading CA certificate when connecting to localhost:1, X509 - The CRT/CRL/CSR format is "
         "invalid, e.g. different type expected. Double-check the setting USB Hubs->Advanced "
         "Settings->Certificate Authority File"},
        {"only other servers' certificates", "hostA:17601|/etc/a.pem,otherhost:1|/etc/b.pem", cert("ca"),
         "Invalid SSLClientCert path hostA:17601|/etc/a.pem,otherhost:1|/etc/b.pem"},
        {"empty entries only", ",,", cert("ca"), "Invalid SSLClientCert path ,,"},
        {"client certificate missing", missing, cert("ca"),
         wxString::Format("Error -0x3e00 loading client certificate when connecting to localhost:1, PK - "
                          "Read/write of file failed")},
        {"client certificate without key", cert("client-cert-only"), cert("ca"),
         wxString::Format("Error -0x3d00 loading client certificate privatekey (%s) connecting to localhost:1, PK - "
                          "Invalid key tag or value",
                          cert("client-cert-only"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsSettings settings(c.clientSetting, c.caFile);
        TCPTransport transport(-1, &settings, "localhost", 1, true);
        EXPECT_EQ(transport.connect(), c.expected);
        EXPECT_TRUE(transport.isClosed());
    }
}

// A protected key: the password is asked for on the main thread; each answer is tried, and
// the key is given up after four attempts.
TEST_F(TLSTransport, ProtectedKeyPasswordsAreAskedForAtMostThreeTimes)
{
    const std::string path = cert("client-encrypted");
    const wxString required = wxString::Format("Password is required for Client Certificate %s", path);
    const wxString invalid = wxString::Format("Invalid password for Client Certificate %s", path);
    struct Case {
        const char* name;
        std::deque<wxString> answers;
        wxString expected;
        std::vector<wxString> lines;
    };
    const Case cases[] = {
        {"no answer", {},
         wxString::Format("Error, password required for certificate %s, but none provided", path),
         {required, required, required, required}},
        {"wrong answers", {"wrong", "still wrong", "wrong again"},
         wxString::Format("Error: Password incorrect for client certificate %s", path),
         {required, invalid, invalid, invalid}},
        // 64 bytes do not fit the password buffer: that attempt runs without a password.
        {"too long, then wrong", {wxString('x', 64), "", "nope"},
         wxString::Format("Error: Password incorrect for client certificate %s", path),
         {required, required, required, invalid}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SSLPasswordCache::instance().clear();
        PasswordAnswerer answerer(c.answers);
        TlsSettings settings(path);
        TCPTransport transport(-1, &settings, "localhost", 1, true);
        LogCapture log;
        EXPECT_EQ(connectWhileDispatching(transport), c.expected);
        EXPECT_EQ(answerer.requests, 3);
        EXPECT_EQ(answerer.lastPrompt, translateKey("GET_SSL_PASSWORD"));
        std::vector<std::string> expected{"Using ClientSSLCert at " + path};
        for (const wxString& line : c.lines)
            expected.push_back(line.ToStdString());
        EXPECT_EQ(log.texts(), expected);
    }
}

// The password that opened a key is kept for the process: the next connection with that key
// asks nobody. A too long first answer does not count as one.
TEST_F(TLSTransport, PasswordThatOpenedAKeyIsNotAskedForAgain)
{
    const std::string path = cert("client-encrypted");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        PeerProcess echo("echo");
        SocatTlsFront front(echo.port, "server", true);
        ASSERT_GT(front.port(), 0);
        PasswordAnswerer answerer({wxString('y', 70), TestCertificates::kClientKeyPassword});
        TlsSettings settings("localhost:" + std::to_string(front.port()) + "|" + path + ",/nonexistent/default.pem");
        TCPTransport transport(-1, &settings, "LOCALHOST", front.port(), true);
        ASSERT_EQ(connectWhileDispatching(transport), "");
        EXPECT_EQ(answerer.requests, round == 1 ? 2 : 0);
        std::vector<uint8_t> sendBuffer;
        MsgPtr message = sampleMessage(10);
        ASSERT_TRUE(transport.sendMsg(message, sendBuffer));
        EXPECT_TRUE(transport.readMsg());
    }
}

// openssl s_server insisting on a client certificate: ours from the test CA is taken; none,
// or one from another CA, ends the handshake with the server's alert.
TEST_F(TLSTransport, ServerThatRequiresAClientCertificate)
{
    struct Case {
        const char* name;
        std::string clientSetting;
        bool accepted;
    };
    const Case cases[] = {
        {"test CA", cert("client"), true},
        {"none", "", false},
        {"another CA", cert("client-rogue"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenSslServer server("server", true);
        ASSERT_GT(server.port(), 0);
        TlsSettings settings(c.clientSetting);
        TCPTransport transport(-1, &settings, "127.0.0.1", server.port(), true);
        const wxString result = transport.connect();
        if (!c.accepted) {
            EXPECT_EQ(result, wxString::Format("Error -0x7780 during SSL handshake when connecting to 127.0.0.1:%d, "
                                               "SSL - A fatal alert message was received from our peer",
                                               server.port()));
            continue;
        }
        ASSERT_EQ(result, "");
        ASSERT_EQ(transport.sendSSL("portvane\n", 9), 9);
        char reply[9] = {};
        size_t got = 0;
        while (got < sizeof reply) {
            const int read = transport.recvSSL(reply + got, sizeof reply - got);
            ASSERT_GT(read, 0);
            got += static_cast<size_t>(read);
        }
        EXPECT_EQ(std::string(reply, sizeof reply), "enavtrop\n");
    }
}

// A peer that breaks off, says nothing, or trickles its handshake: each ends within the
// handshake's limits with the library's code and text.
TEST_F(TLSTransport, HandshakesThatDoNotCompleteFailInTime)
{
    enum class Peer { ClosesMidHandshake, Silent, Trickles };
    struct Case {
        const char* name;
        Peer peer;
        int code;
        const char* text;
        long minMs;
        long maxMs;
    };
    const Case cases[] = {
        // The bounds only tell which limit ended the handshake: the idle limit of 700 ms or the
        // deadline of 1500 ms, not the default limits of 5 s and 15 s; poll rounds to whole
        // milliseconds, so the lower ones keep a margin.
        {"closes after the client hello", Peer::ClosesMidHandshake, 0x7280, "SSL - The connection indicated an EOF", 0,
         4500},
        {"silent", Peer::Silent, 0x6800, "SSL - The operation timed out", 600, 4500},
        {"trickles", Peer::Trickles, 0x6800, "SSL - The operation timed out", 1300, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackListener listener;
        std::atomic<bool> stop{false};
        std::thread peer([&] {
            UniqueFd accepted = listener.accept();
            char hello[4096];
            ::recv(accepted.get(), hello, sizeof hello, 0);
            if (c.peer == Peer::ClosesMidHandshake)
                return;
            // A handshake record header announcing 16000 bytes, then a byte every 100 ms.
            const unsigned char header[] = {0x16, 0x03, 0x03, 0x3e, 0x80};
            if (c.peer == Peer::Trickles)
                ::send(accepted.get(), header, sizeof header, MSG_NOSIGNAL);
            while (!stop.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (c.peer == Peer::Trickles)
                    ::send(accepted.get(), "\x02", 1, MSG_NOSIGNAL);
            }
        });
        TlsSettings settings;
        ShortHandshakeTransport transport(-1, &settings, "127.0.0.1", listener.port, 700, 1500);
        const auto start = Clock::now();
        EXPECT_EQ(transport.connect(),
                  wxString::Format("Error -0x%04x during SSL handshake when connecting to 127.0.0.1:%d, %s", c.code,
                                   listener.port, c.text));
        const long took = msSince(start);
        EXPECT_GE(took, c.minMs);
        EXPECT_LE(took, c.maxMs);
        stop.store(true);
        peer.join();
    }
}

// close from another thread ends a handshake that waits for a silent peer at once, instead of
// after the idle limit.
TEST_F(TLSTransport, CloseEndsAHandshakeInProgress)
{
    LoopbackListener listener;
    TlsSettings settings;
    TCPTransport transport(-1, &settings, "127.0.0.1", listener.port, true);
    wxString result;
    std::thread connecting([&] { result = transport.connect(); });
    UniqueFd accepted = listener.accept();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = Clock::now();
    transport.close();
    connecting.join();
    // Sooner than the idle limit of 5 s.
    EXPECT_LT(msSince(start), 4000);
    EXPECT_EQ(result.substr(0, 13), "Error -0x7280");
}

// close wakes a TLS reader waiting for data and a TLS writer waiting for a peer that does
// not read; the descriptor stays taken until freeSSL, after the two have been joined.
TEST_F(TLSTransport, CloseWakesReaderAndWriterAndFreeReleasesTheDescriptor)
{
    LoopbackListener deaf;  // never accepts: socat's writes to it stall once buffers fill
    SocatTlsFront front(deaf.port, "server");
    ASSERT_GT(front.port(), 0);
    TlsSettings settings;
    TCPTransport transport(-1, &settings, "localhost", front.port(), true);
    ConnectionFlags flags;
    flags.connectionId = 9;
    transport.setConnection(&flags);
    ASSERT_EQ(transport.connect(), "");
    const int fd = transport.getSocket();
    std::atomic<int> writes{0};
    bool sent = true;
    std::thread reader([&] { EXPECT_FALSE(transport.readMsg()); });
    // Random payloads do not compress, so the buffers fill after a few messages (a patterned
    // one compressed so well that on a busy machine all 256 went through).
    std::vector<uint8_t> noise(1 << 20);
    std::mt19937 random(9);
    for (uint8_t& byte : noise)
        byte = static_cast<uint8_t>(random() >> 24);
    std::thread writer([&] {
        std::vector<uint8_t> sendBuffer;
        for (int i = 0; i < 256 && sent; ++i) {
            MsgPtr message = allocMessage(MSG_BULK_INT_TRANSFER, static_cast<uint32_t>(noise.size()));
            std::memcpy(msgPayload(message.get()), noise.data(), noise.size());
            sent = transport.sendMsg(message, sendBuffer);
            writes.fetch_add(1);
        }
    });
    // Wait until the writer is stuck.
    int seen = -1;
    while (seen != writes.load()) {
        seen = writes.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const auto start = Clock::now();
    transport.close();
    reader.join();
    writer.join();
    EXPECT_LT(msSince(start), 10000);
    EXPECT_FALSE(sent) << writes.load() << " messages were sent";
    EXPECT_TRUE(descriptorOpen(fd));
    transport.freeSSL();
    EXPECT_FALSE(descriptorOpen(fd));
    EXPECT_EQ(transport.getPeerCertificateInfo(), "");
}

// A thread waiting for a key password gives up when its transport is closed, even though the
// main thread has not answered; the answer that comes later lands in memory that is still
// there, and the main thread frees it with that answer. A later request is asked as usual.
TEST_F(TLSTransport, CloseEndsAPasswordWaitWithoutLeavingTheAnswerDangling)
{
    const std::string path = cert("client-encrypted");
    TlsSettings settings(path);
    TCPTransport transport(-1, &settings, "localhost", 1, true);
    PostWatch asked(EVT_SYNCHRONOUS_GET_PASSWORD);
    wxString result;
    std::thread connecting([&] { result = transport.connect(); });
    const bool seen = asked.waitFor(1, kPatienceMs);
    const auto start = Clock::now();
    transport.close();
    connecting.join();
    ASSERT_TRUE(seen);
    EXPECT_LT(msSince(start), 10000);
    EXPECT_EQ(result, wxString::Format("Error, password required for certificate %s, but none provided", path));
    EXPECT_EQ(KeyPasswordRequest::parkedCount(), 1u);
    {
        PasswordAnswerer late({"too late"});
        dispatchPending();
        EXPECT_EQ(late.requests, 1);
    }
    EXPECT_EQ(KeyPasswordRequest::parkedCount(), 0u);
    PasswordAnswerer answerer;
    TCPTransport next(-1, &settings, "localhost", 1, true);
    connectWhileDispatching(next);
    EXPECT_EQ(answerer.requests, 3);
    EXPECT_EQ(KeyPasswordRequest::parkedCount(), 0u);
}

TEST_F(TLSTransport, PlainTransportHasNoPeerCertificate)
{
    LoopbackListener listener;
    TCPTransport transport(-1, nullptr, "127.0.0.1", listener.port, false);
    ASSERT_EQ(transport.connect(), "");
    EXPECT_EQ(transport.getPeerCertificateInfo(), "");
}

}  // namespace
