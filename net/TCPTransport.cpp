#include "net/TCPTransport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <wx/log.h>

#include "net/SocketHelpers.h"
#include "app/UniqueFd.h"

namespace {

constexpr int kMaxNoBufferCalls = 16;

// Kernels 5.1.x could return short from a MSG_WAITALL receive in ways that stalled readers;
// recvExactly loops either way. The release comes from uname: the library's platform query
// runs lsb_release and friends the first time, which kept the main thread busy for a second
// when the first transport was made.
int chooseReceiveFlags()
{
    static const int flags = []() -> int {
        utsname names;
        int major = 0;
        int minor = 0;
        if (::uname(&names) == 0 && std::sscanf(names.release, "%d.%d", &major, &minor) == 2 && major == 5 &&
            minor == 1)
            return 0;
        return MSG_WAITALL;
    }();
    return flags;
}

// Six two-digit groups separated by colons: a MAC address, which cannot be looked up here.
bool looksLikeMac(const wxString& host)
{
    if (host.length() != 17)
        return false;
    for (size_t position : {2, 5, 8, 11, 14})
        if (host[position] != ':')
            return false;
    return true;
}

}  // namespace

TCPTransport::TCPTransport(int socket, Application* application, const wxString& host, int port, bool tls)
    : Transport(application, host, port, tls), plainSocket(socket), receiveFlags(chooseReceiveFlags())
{
    if (socket != -1)
        ::fcntl(socket, F_SETFD, FD_CLOEXEC);
    if (tls)
        tlsState = std::make_unique<TlsState>();
}

TCPTransport::TlsState::TlsState()
{
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&sslConfig);
    mbedtls_pk_init(&clientKey);
    mbedtls_x509_crt_init(&clientCertificate);
    mbedtls_x509_crt_init(&caCertificate);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&randomGenerator);
}

TCPTransport::TlsState::~TlsState()
{
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&sslConfig);
    mbedtls_pk_free(&clientKey);
    mbedtls_x509_crt_free(&clientCertificate);
    mbedtls_x509_crt_free(&caCertificate);
    mbedtls_ctr_drbg_free(&randomGenerator);
    mbedtls_entropy_free(&entropy);
}

TCPTransport::~TCPTransport()
{
    releaseSocket();
    freeSSL();
}

bool TCPTransport::isClosed()
{
    return plainSocket.load() == -1;
}

wxString TCPTransport::connect()
{
    return tls ? connectSSL() : connectPlain();
}

wxString TCPTransport::connectPlain()
{
    const wxString portText = wxString::Format("%d", port);
    if (looksLikeMac(host)) {
        wxLogMessage("Looking up server by MAC not yet supported on this platform");
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", "MAC error", host, portText);
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    NameLookup::Result found;
    if (const wxString unanswered = lookUpHost(hints, found); !unanswered.empty())
        return unanswered;
    if (found.status != 0)
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", wxString(gai_strerror(found.status)), host,
                                portText);
    for (const addrinfo* address = found.addresses.get(); address && !closing.load(); address = address->ai_next) {
        const int fd = connectAddress(address);
        if (fd != -1) {
            plainSocket.store(fd);
            return wxString();
        }
    }
    return wxString::Format("Could not connect to %s:%d", host, port);
}

wxString TCPTransport::lookUpHost(const addrinfo& hints, NameLookup::Result& found)
{
    const wxCharBuffer hostBytes = hostForLookup(host).mb_str(wxConvLibc);
    const wxCharBuffer portBytes = wxString::Format("%d", port).mb_str(wxConvLibc);
    if (!hostBytes.data() || !portBytes.data()) {
        found.outcome = NameLookup::Outcome::kAnswered;
        found.status = EAI_NONAME;
        return wxString();
    }
    found = nameLookup.resolve(hostBytes.data(), portBytes.data(), hints);
    if (found.outcome == NameLookup::Outcome::kAnswered)
        return wxString();
    // A lookup thread is a thread like any other, and a connect that cannot have one fails
    // like any other: the connection tries again later. Looking the name up inline instead
    // would bring back, just when the system is short of threads, a wait that nothing ends.
    // The same holds when the process's own bound on lookup threads refuses one.
    if (found.outcome == NameLookup::Outcome::kNoThread)
        return wxString::Format("Could not start a thread to look up %s:%d: %s", host, port, found.why);
    if (found.outcome == NameLookup::Outcome::kTooMany)
        return wxString::Format("Could not look up %s:%d: %d name lookups are already under way, the most "
                                "allowed at once",
                                host, port, NameLookup::kMaxLiveLookups);
    // Cancelled: the transport is closing, and the connection drops this text.
    return wxString::Format("Could not connect to %s:%d", host, port);
}

int TCPTransport::connectAddress(const addrinfo* address)
{
    UniqueFd fd(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
    if (!fd.valid())
        return -1;
    const int one = 1;
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 || !setBlocking(fd.get(), false))
        return -1;
    if (::connect(fd.get(), address->ai_addr, address->ai_addrlen) != 0) {
        if (errno != EINPROGRESS || !waitConnected(fd.get(), kConnectTimeoutMs))
            return -1;
        int socketError = 0;
        socklen_t length = sizeof socketError;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &socketError, &length) != 0 || socketError != 0)
            return -1;
    }
    setBlocking(fd.get(), true);
    return fd.release();
}

bool TCPTransport::waitConnected(int fd, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // In slices: the socket goes into plainSocket only once it is connected, so close cannot
    // shut this one down (which on Linux would wake the poll at once) and reaches this wait
    // only through closing.
    while (!closing.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, kPollSliceMs)));
        if (ready == 1)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
    return false;
}

void TCPTransport::close()
{
    closing.store(true);
    nameLookup.cancel();
    if (tls)
        sendCloseNotify();
    const int fd = plainSocket.load();
    if (fd != -1)
        ::shutdown(fd, SHUT_RDWR);
}

void TCPTransport::releaseSocket()
{
    const int fd = plainSocket.exchange(-1);
    if (fd != -1)
        ::close(fd);
}

int TCPTransport::getLastError()
{
    return lastError.load();
}

ssize_t TCPTransport::systemRecv(int fd, void* buffer, size_t length, int flags)
{
    return ::recv(fd, buffer, length, flags);
}

int TCPTransport::recvAvailable(void* buffer, size_t length)
{
    return receive(buffer, length, 0);
}

int TCPTransport::recv(void* buffer, size_t length)
{
    return receive(buffer, length, receiveFlags);
}

int TCPTransport::receive(void* buffer, size_t length, int flags)
{
    const int fd = plainSocket.load();
    for (int call = 1;; ++call) {
        const ssize_t got = systemRecv(fd, buffer, length, flags);
        if (got != -1)
            return static_cast<int>(got);
        if (errno != ENOBUFS || call == kMaxNoBufferCalls)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(noBufferRetryDelayMs));
        wxLogError("tcp recv unable to allocate buffer, you are running out of resources!");
    }
}

int TCPTransport::send(const void* data, size_t length)
{
    return static_cast<int>(::send(plainSocket.load(), data, length, MSG_NOSIGNAL));
}

int TCPTransport::sendGather(const iovec* parts, int count)
{
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = static_cast<size_t>(count);
    return static_cast<int>(::sendmsg(plainSocket.load(), &message, MSG_NOSIGNAL));
}

bool TCPTransport::isRetryableRead(int result)
{
    if (!tls)
        return Transport::isRetryableRead(result);
    return result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE ||
           result == MBEDTLS_ERR_SSL_TIMEOUT;
}

int TCPTransport::getPeerName(sockaddr* address, socklen_t* length)
{
    return ::getpeername(plainSocket.load(), address, length);
}
