// The reverse listeners on loopback: plain connections announced with their peer address,
// TLS connections announced only after a handshake with the Python protocol server acting
// as the TLS server (Python's ssl module), stalled and hostile handshakes that hold up
// neither the next connection nor a stop, a key password asked while the main thread is
// inside stop, set-up failures, and accept errors that the listener survives.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "OwnProcess.h"
#include "PostedEvents.h"
#include "TlsTestSupport.h"
#include "app/payloads/LookupStateChangePayload.h"
#include "net/KeyPasswordRequest.h"
#include "net/SSLPasswordCache.h"
#include "net/ReverseLookupService.h"
#include "net/SSLReverseLookupService.h"
#include "app/UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A TCP port that nothing listens on right now.
int freePort()
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

UniqueFd connectTo(int port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fd.reset();
    return fd;
}

int localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Collects what the services announce; owns the announced transports.
struct Announcements {
    struct Found {
        std::unique_ptr<Transport> transport;
        wxString serial;
        LookupService* service;
    };

    Announcements() { bindings.bind(EVT_SERVER_FOUND, &Announcements::onFound, this); }

    void onFound(wxThreadEvent& event)
    {
        LookupStateChangePayload payload;
        if (!takePayload(event, payload))
            return;
        found.push_back({std::unique_ptr<Transport>(payload.transport), payload.serverSerial, payload.service});
    }

    // Dispatches events until count transports have been announced or timeoutMs passed.
    bool waitFor(size_t count, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (found.size() < count && Clock::now() < deadline) {
            dispatchPending();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        dispatchPending();
        return found.size() >= count;
    }

    std::vector<Found> found;
    EventBindings bindings;
};

// The protocol test server connecting out to a listener, as the TLS server side when given
// a certificate name of the test set.
std::unique_ptr<SpawnedProcess> connectOut(int port, const std::string& scenario, const std::string& certificate = "")
{
    std::vector<std::string> arguments{"/usr/bin/python3",
                                       std::string(PORTVANE_SOURCE_DIR) + "/tests/peers/protocol_server.py",
                                       "connect", std::to_string(port), scenario};
    if (!certificate.empty()) {
        arguments.push_back(TestCertificates::get().path(certificate));
        arguments.push_back(TestCertificates::get().path(certificate + "-key"));
    }
    return std::make_unique<SpawnedProcess>(arguments);
}

template <class Service>
bool waitListening(Service& service, int timeoutMs = kPatienceMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (service.listeningPort() == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return service.listeningPort() != 0;
}

bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(ReverseLookupService, AnnouncesEachAcceptedConnectionWithItsPeerAddress)
{
    const int port = freePort();
    MemoryConfigApplication application;
    application.setLong("/General/ReverseLookupPort", port);
    LogCapture log;
    Announcements announcements;
    ReverseLookupService service(&application);
    EXPECT_EQ(service.getName(), "Reverse");
    EXPECT_EQ(service.getDescription(), "Reverse Lookup");
    service.start();
    ASSERT_TRUE(waitListening(service));
    EXPECT_EQ(service.listeningPort(), port);

    UniqueFd first = connectTo(port);
    UniqueFd second = connectTo(port);
    ASSERT_TRUE(first.valid() && second.valid());
    ASSERT_TRUE(announcements.waitFor(2, kPatienceMs));
    for (size_t i = 0; i < 2; ++i) {
        const auto& found = announcements.found[i];
        EXPECT_EQ(found.serial, "127.0.0.1");
        EXPECT_EQ(found.service, &service);
        EXPECT_EQ(found.transport->getHost(), "127.0.0.1");
        EXPECT_FALSE(found.transport->isClosed());
        EXPECT_FALSE(found.transport->isTls());
    }
    // Each transport holds the other end of one of our sockets.
    std::vector<int> ports{announcements.found[0].transport->getPort(), announcements.found[1].transport->getPort()};
    std::sort(ports.begin(), ports.end());
    std::vector<int> expected{localPort(first.get()), localPort(second.get())};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ports, expected);
    Transport& transport = *announcements.found[0].transport;
    UniqueFd& peer = transport.getPort() == localPort(first.get()) ? first : second;
    ASSERT_EQ(transport.send("ping", 4), 4);
    char got[4];
    ASSERT_EQ(::recv(peer.get(), got, sizeof got, MSG_WAITALL), 4);

    service.stop();
    EXPECT_FALSE(service.isStarted());
    EXPECT_EQ(connectTo(port).valid(), false);
    const auto texts = log.texts();
    EXPECT_TRUE(contains(texts, "ReverseLookupService listening on port " + std::to_string(port) + " ") ||
                contains(texts, "ReverseLookupService listening on port " + std::to_string(port) + " (IPv6 dual-stack)"));
    EXPECT_TRUE(contains(texts, "ReverseLookupService stopped"));
    announcements.found.clear();
    service.unbindEvents();
}

// A port that cannot be bound ends the listener, but the service counts as started until a
// stop; the next start binds anew.
TEST(ReverseLookupService, SetUpFailuresEndTheListenerUntilTheNextStart)
{
    struct Case {
        const char* name;
        bool occupied;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"port in use", true, {"Failed to initialize the ReverseLookupService due to an error"}},
        {"port 0", false,
         {"Error 'Name or service not known' trying to getaddrinfo for reverse socket server",
          "Failed to initialize the ReverseLookupService due to an error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = c.occupied ? freePort() : 0;
        UniqueFd occupant;
        if (c.occupied) {
            // Every address family the listener may try: an IPv6 wildcard and an IPv4 one.
            occupant.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(static_cast<uint16_t>(port));
            const int zero = 0;
            ::setsockopt(occupant.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            ASSERT_EQ(::bind(occupant.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(occupant.get(), 1), 0);
        }
        MemoryConfigApplication application;
        application.setLong("/General/ReverseLookupPort", port);
        LogCapture log;
        ReverseLookupService service(&application);
        service.start();
        const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (log.texts().size() < c.lines.size() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(log.texts(), c.lines);
        EXPECT_EQ(log.lines().back().level, wxLOG_Error);
        EXPECT_TRUE(service.isStarted());
        EXPECT_EQ(service.listeningPort(), 0);
        if (c.occupied) {
            service.stop();
            occupant.reset();
            service.start();
            EXPECT_TRUE(waitListening(service));
        }
        service.stop();
        service.unbindEvents();
    }
}

// With no descriptor left, accept fails; the listener logs it, pauses and accepts the same
// waiting connection once descriptors are free again. The limit is lowered in a process of the
// test's own, where the listener is the only other thread, and before the peer connects, so
// the listener's first accept meets it.
TEST(ReverseLookupService, SurvivesAcceptErrors)
{
    if (!inOwnProcess())
        return;
    const int port = freePort();
    MemoryConfigApplication application;
    application.setLong("/General/ReverseLookupPort", port);
    LogCapture log;
    Announcements announcements;
    ReverseLookupService service(&application);
    service.start();
    ASSERT_TRUE(waitListening(service));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(peer.valid());
    // The lowest free descriptor number becomes the limit, so the next one cannot be made.
    int lowest = ::dup(0);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(peer.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (connected == 0 && !contains(log.texts(), "Error 24 for reverse socket accept") && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(contains(log.texts(), "Error 24 for reverse socket accept"));
    EXPECT_TRUE(service.isStarted());
    ASSERT_TRUE(announcements.waitFor(1, kPatienceMs));
    EXPECT_EQ(announcements.found[0].transport->getPort(), localPort(peer.get()));
    service.stop();
    announcements.found.clear();
    service.unbindEvents();
}

class SSLReverseLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestCertificates::get().ok());
        SSLPasswordCache::instance().clear();
        port = freePort();
        settings.setLong("/General/SSLReverseLookupPort", port);
    }

    int port = 0;
    TlsSettings settings;
};

// The protocol test server opens the connection and is the TLS server; the transport is
// announced only once the handshake is done, ready to carry messages.
TEST_F(SSLReverseLookup, AnnouncesAConnectionOnceItsHandshakeIsDone)
{
    LogCapture log;
    Announcements announcements;
    SSLReverseLookupService service(&settings);
    EXPECT_EQ(service.getName(), "SSLReverse");
    EXPECT_EQ(service.getDescription(), "SSL Reverse Lookup");
    service.start();
    ASSERT_TRUE(waitListening(service));
    auto server = connectOut(port, "echo", "server");
    EXPECT_EQ(server->waitFor("CONNECTED", kPatienceMs), "");
    ASSERT_TRUE(announcements.waitFor(1, kPatienceMs));
    Transport& transport = *announcements.found[0].transport;
    EXPECT_EQ(announcements.found[0].serial, "127.0.0.1");
    EXPECT_TRUE(transport.isTls());
    EXPECT_FALSE(transport.isClosed());
    EXPECT_NE(transport.getPeerCertificateInfo().find("CN=localhost"), wxString::npos);
    ConnectionFlags flags;
    transport.setConnection(&flags);
    std::vector<uint8_t> sendBuffer;
    MsgPtr message = sampleMessage(1000);
    ASSERT_TRUE(transport.sendMsg(message, sendBuffer));
    MsgPtr echoed = transport.readMsg();
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(hasSamplePayload(echoed.get()));
    service.stop();
    EXPECT_TRUE(contains(log.texts(), "SSLReverseLookupService stopped"));
    announcements.found.clear();
    service.unbindEvents();
}

// A peer whose certificate does not chain to the CA file is logged and closed, never
// announced.
TEST_F(SSLReverseLookup, FailedHandshakeIsNotAnnounced)
{
    LogCapture log;
    Announcements announcements;
    SSLReverseLookupService service(&settings);
    service.start();
    ASSERT_TRUE(waitListening(service));
    auto server = connectOut(port, "echo", "server-rogue");
    const std::string failure = server->waitFor("FAILED", kPatienceMs);
    EXPECT_FALSE(failure.empty());
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (service.handshakeCount() != 0 && Clock::now() < deadline) {
        dispatchPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(service.handshakeCount(), 0u);
    dispatchPending();
    EXPECT_TRUE(announcements.found.empty());
    bool logged = false;
    for (const std::string& line : log.texts())
        logged |= line.rfind("Reverse SSL Error -0x2700 during SSL handshake when connecting to 127.0.0.1:", 0) == 0 &&
                  line.find("X509 - Certificate verification failed") != std::string::npos;
    EXPECT_TRUE(logged);
    service.stop();
    service.unbindEvents();
}

// Peers that connect and never complete a handshake hold up neither the next connection nor
// a stop: each handshake runs on its own worker, and stop ends those still running at once.
TEST_F(SSLReverseLookup, StalledHandshakesDelayNeitherOthersNorStop)
{
    LogCapture log;
    Announcements announcements;
    SSLReverseLookupService service(&settings);
    service.start();
    ASSERT_TRUE(waitListening(service));
    std::vector<UniqueFd> stalled;
    for (int i = 0; i < 3; ++i)
        stalled.push_back(connectTo(port));
    auto server = connectOut(port, "echo", "server");
    EXPECT_EQ(server->waitFor("CONNECTED", kPatienceMs), "");
    ASSERT_TRUE(announcements.waitFor(1, kPatienceMs));
    // Announced while the stalled handshakes still run: it did not wait for them to end.
    EXPECT_EQ(service.handshakeCount(), 3u);

    service.stop();
    EXPECT_EQ(service.handshakeCount(), 0u);
    // Ended by the stop, not by running out of time.
    for (const std::string& line : log.texts())
        EXPECT_EQ(line.find("timed out"), std::string::npos) << line;
    // The stalled peers were closed: after the client hello comes the end of the stream.
    for (UniqueFd& fd : stalled) {
        timeval limit{2, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[4096];
        ssize_t got;
        while ((got = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0) {
        }
        EXPECT_EQ(got, 0);
    }
    dispatchPending();
    EXPECT_EQ(announcements.found.size(), 1u);
    announcements.found.clear();
    service.unbindEvents();
}

// A client key that needs a password makes a handshake worker ask the main thread. When the
// main thread is inside stop instead, neither waits for the other: the worker gives up and
// the listener ends. The answer the main thread gives afterwards lands in the request's own
// memory, which goes with that answer.
TEST_F(SSLReverseLookup, StopWhileAKeyPasswordIsAskedFor)
{
    settings.writeConfigString("/General/SSLClientCert", TestCertificates::get().path("client-encrypted"));
    SSLReverseLookupService service(&settings);
    service.start();
    ASSERT_TRUE(waitListening(service));
    PostWatch asked(EVT_SYNCHRONOUS_GET_PASSWORD);
    UniqueFd peer = connectTo(port);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(asked.waitFor(1, kPatienceMs));
    const auto start = Clock::now();
    service.stop();
    EXPECT_LT(msSince(start), 10000);
    EXPECT_EQ(KeyPasswordRequest::parkedCount(), 1u);
    {
        PasswordAnswerer late({"too late"});
        dispatchPending();
        EXPECT_EQ(late.requests, 1);
    }
    EXPECT_EQ(KeyPasswordRequest::parkedCount(), 0u);
    service.unbindEvents();
}

}  // namespace
