// The plain TCP transport over loopback: connecting, the socket it leaves behind, closing in
// two steps, the peer address text, and the receive retry on ENOBUFS.

#include <algorithm>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "net/TCPTransport.h"
#include "app/UniqueFd.h"

namespace {

// A listening socket on a loopback address and an ephemeral port.
struct Listener {
    // Builds the listener on an ephemeral port, since the zeroed address leaves port 0. AF_INET
    // binds 127.0.0.1. AF_INET6 with v6Only binds ::1 only. Without v6Only it clears IPV6_V6ONLY
    // and binds the wildcard ::, so IPv4 clients are accepted too.
    explicit Listener(int family = AF_INET, bool v6Only = true)
    {
        // If socket fails, bind fails on the invalid descriptor below, so the listener still ends
        // up invalid.
        fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_storage address{};
        // Set in each branch to the size of that family's address, then reused as the in/out
        // length for getsockname.
        socklen_t length;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *in;
        } else {
            const int only = v6Only ? 1 : 0;
            ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = v6Only ? in6addr_loopback : in6addr_any;
            length = sizeof *in6;
        }
        // On any failure the descriptor is dropped and port stays 0; tests check fd.valid() and
        // skip or fail before using the port.
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), 8) != 0) {
            fd.reset();
            return;
        }
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    // Returns an invalid UniqueFd if accept4 fails; the accepted descriptor is close-on-exec like
    // the listener.
    UniqueFd accept() { return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

    UniqueFd fd;
    int port = 0;
};

// F_GETFD fails with EBADF on a number that is not open, which shows whether a transport really
// closed its socket.
bool descriptorOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(TCPTransport, ConnectLeavesABlockingNoDelayCloseOnExecSocket)
{
    Listener listener;
    ASSERT_TRUE(listener.fd.valid());
    TCPTransport transport(-1, nullptr, "127.0.0.1", listener.port, false);
    EXPECT_TRUE(transport.isClosed());
    EXPECT_EQ(transport.connect(), "");
    EXPECT_FALSE(transport.isClosed());
    const int fd = transport.getSocket();
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_EQ(noDelay, 1);
    // Accepting and holding the server side keeps the connection up while the peer address is
    // read.
    UniqueFd accepted = listener.accept();
    EXPECT_EQ(transport.getPeerAddressString(), "127.0.0.1");
}

TEST(TCPTransport, RefusedConnectionFailsAtOnce)
{
    // The listener is destroyed at the end of the block, so nothing listens on this port and
    // connect is refused.
    int port;
    {
        Listener gone;
        ASSERT_TRUE(gone.fd.valid());
        port = gone.port;
    }
    TCPTransport transport(-1, nullptr, "127.0.0.1", port, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(transport.connect(), wxString::Format("Could not connect to 127.0.0.1:%d", port));
    // Not after the connect time-out of 7 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_TRUE(transport.isClosed());
}

TEST(TCPTransport, BracketedIpv6HostIsResolvedWithoutBrackets)
{
    Listener listener(AF_INET6);
    if (!listener.fd.valid())
        GTEST_SKIP() << "no IPv6 loopback here";
    TCPTransport transport(-1, nullptr, "[::1]", listener.port, false);
    EXPECT_EQ(transport.connect(), "");
    UniqueFd accepted = listener.accept();
    EXPECT_EQ(transport.getPeerAddressString(), "::1");
}

// Texts from the host are data: a host full of format directives comes back as it is.
TEST(TCPTransport, MacShapedHostIsNotLookedUp)
{
    // The expected texts carry the host and the port 17602 back verbatim, directives included.
    struct Case {
        const char* host;
        const char* expected;
    };
    const Case cases[] = {
        {"00:1a:2b:3c:4d:5e", "Error 'MAC error' getaddrinfo failed for 00:1a:2b:3c:4d:5e:17602"},
        {"%s:%n:%x:%d:%p:%%", "Error 'MAC error' getaddrinfo failed for %s:%n:%x:%d:%p:%%:17602"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        TCPTransport transport(-1, nullptr, c.host, 17602, false);
        EXPECT_EQ(transport.connect(), c.expected);
        ASSERT_EQ(log.texts(), std::vector<std::string>{"Looking up server by MAC not yet supported on this platform"});
        EXPECT_EQ(log.lines()[0].level, wxLOG_Message);
    }
}

// close wakes a reader and a writer blocked on the socket but keeps the descriptor number
// taken until releaseSocket, so no new socket can get that number while they might use it.
TEST(TCPTransport, CloseWakesBothSidesAndReleaseFreesTheDescriptor)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Only fds[0] goes to the transport; this end is held open but never read, so the writer's
    // sends eventually block.
    UniqueFd peer(fds[1]);
    TCPTransport transport(fds[0], nullptr, "pair", 0, false);
    ConnectionFlags flags;
    flags.connectionId = 3;
    transport.setConnection(&flags);
    LogCapture log;
    bool sent = true;
    std::thread reader([&] { EXPECT_FALSE(transport.readMsg()); });
    std::thread writer([&] {
        // Nobody reads the peer, so this blocks once the socket buffers are full.
        std::vector<uint8_t> sendBuffer;
        for (int i = 0; i < 64 && sent; ++i) {
            // Up to 64 messages of 1 MiB each; the loop ends at the first failed send.
            MsgPtr message = allocMessage(MSG_BULK_INT_TRANSFER, 1 << 20);
            sent = transport.sendMsg(message, sendBuffer);
        }
    });
    // Gives the reader time to block in readMsg and the writer in sendMsg before close.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    transport.close();
    reader.join();
    writer.join();
    EXPECT_FALSE(sent);
    // After close the descriptor is still open and isClosed is still false; only releaseSocket
    // below closes it.
    EXPECT_TRUE(descriptorOpen(fds[0]));
    EXPECT_FALSE(transport.isClosed());
    EXPECT_EQ(transport.getPeerAddressString(), "");
    transport.releaseSocket();
    EXPECT_FALSE(descriptorOpen(fds[0]));
    EXPECT_TRUE(transport.isClosed());
    const auto texts = log.texts();
    // The reader's end-of-stream line names connection 3, taken from the flags set with
    // setConnection.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Connection 3 remotely disconnected gracefully (rx)"), texts.end());
}

TEST(TCPTransport, DestructorClosesAHeldSocket)
{
    int fds[2];
    // No SOCK_CLOEXEC here, so the check below shows that the transport set FD_CLOEXEC on the
    // descriptor it was handed.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    UniqueFd peer(fds[1]);
    {
        TCPTransport transport(fds[0], nullptr, "pair", 0, false);
        EXPECT_FALSE(transport.isClosed());
        EXPECT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    EXPECT_FALSE(descriptorOpen(fds[0]));
    char byte;
    // recv returning 0 is end of stream: the destructor closed the only copy of fds[0].
    EXPECT_EQ(::recv(peer.get(), &byte, 1, 0), 0);
}

TEST(TCPTransport, PeerAddressOfAnIpv4PeerOnAnIpv6SocketIsTheMappedForm)
{
    Listener listener(AF_INET6, false);
    if (!listener.fd.valid())
        GTEST_SKIP() << "no IPv6 here";
    TCPTransport client(-1, nullptr, "127.0.0.1", listener.port, false);
    ASSERT_EQ(client.connect(), "");
    // release hands the accepted descriptor to the transport, which then owns and closes it.
    TCPTransport accepted(listener.accept().release(), nullptr, "", 0, false);
    EXPECT_EQ(accepted.getPeerAddressString(), "::ffff:127.0.0.1");
    // A transport that never had a socket reports an empty address.
    EXPECT_EQ(TCPTransport(-1, nullptr, "", 0, false).getPeerAddressString(), "");
}

// Receives that fail with ENOBUFS a given number of times before the data is there.
class StarvedTransport : public TCPTransport {
public:
    StarvedTransport(int socket, int failures) : TCPTransport(socket, nullptr, "pair", 0, false), failures(failures)
    {
        // Keeps the waits between ENOBUFS retries short so the test runs fast.
        noBufferRetryDelayMs = 1;
    }
    int calls = 0;

protected:
    ssize_t systemRecv(int fd, void* buffer, size_t length, int flags) override
    {
        // The first failures calls fail with ENOBUFS; later calls reach the real receive.
        if (++calls <= failures) {
            errno = ENOBUFS;
            return -1;
        }
        return TCPTransport::systemRecv(fd, buffer, length, flags);
    }

private:
    int failures;
};

TEST(TCPTransport, ReceiveRetriesFifteenTimesWhenTheKernelHasNoBuffers)
{
    // With 15 failures the 16th call succeeds and returns the 4 bytes. With 16 every call fails,
    // and recv gives up after 16 calls, returning -1 with errno ENOBUFS.
    for (int failures : {15, 16}) {
        SCOPED_TRACE(failures);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        UniqueFd peer(fds[1]);
        ASSERT_EQ(::send(peer.get(), "abcd", 4, 0), 4);
        StarvedTransport transport(fds[0], failures);
        LogCapture log;
        char buffer[4];
        const int result = transport.recv(buffer, sizeof buffer);
        // Saved at once, before later calls can change errno.
        const int savedErrno = errno;
        EXPECT_EQ(result, failures == 15 ? 4 : -1);
        if (failures == 16) {
            EXPECT_EQ(savedErrno, ENOBUFS);
        }
        // Expected calls are min(15+1, 16) = 16 and min(16+1, 16) = 16: sixteen attempts in both
        // runs.
        EXPECT_EQ(transport.calls, std::min(failures + 1, 16));
        const auto lines = log.lines();
        // One error line per failed attempt that is followed by a retry: 15 in both runs.
        EXPECT_EQ(lines.size(), 15u);
        for (const auto& line : lines) {
            EXPECT_EQ(line.text, "tcp recv unable to allocate buffer, you are running out of resources!");
            EXPECT_EQ(line.level, wxLOG_Error);
        }
    }
}

}  // namespace
