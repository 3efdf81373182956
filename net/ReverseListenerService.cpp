/*
 * Runs one listener thread that resolves the configured port, binds the first address that takes a
 * listening socket, and then waits on that socket and on the base's wake descriptor, accepting one
 * peer per ready wait. start and stop switch stopped between 0 and 1 under serviceLock, so a
 * thread is created or ended only on a change of state. Each accepted socket gets TCP_NODELAY and
 * its numeric peer address before the subclass's handOver takes it.
 */
#include "net/ReverseListenerService.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <wx/log.h>

#include "app/SystemError.h"
#include "app/LocalApplication.h"

namespace {

// Passed as the address length to getsockname and accept4; the static_assert below keeps it within
// sockaddr_storage.
constexpr size_t kAddressBufferSize = 128;
constexpr size_t kPortTextSize = 32;
constexpr size_t kHostTextSize = 255;

// The address list entry to try first: with the IPv6 preference the first IPv6 one.
const addrinfo* startAddress(const addrinfo* list, bool preferIpv6)
{
    // The caller walks on from the returned entry, so with the preference set, entries before the
    // first IPv6 one are not tried; with no IPv6 entry the whole list is walked.
    if (preferIpv6)
        for (const addrinfo* address = list; address; address = address->ai_next)
            if (address->ai_family == AF_INET6)
                return address;
    return list;
}

}  // namespace

static_assert(sizeof(sockaddr_storage) >= kAddressBufferSize, "address buffer");

ReverseListenerService::ReverseListenerService(Application* application, const wxString& name,
                                               const wxString& description, const wxString& portKey, long defaultPort,
                                               const Texts& texts)
    : LookupService(application, name, description), portKey(portKey), defaultPort(defaultPort), texts(texts)
{
}

ReverseListenerService::~ReverseListenerService()
{
    {
        // endWorker runs before the members the listener thread reads (texts, portKey, peerLog)
        // are destroyed.
        wxMutexLocker lock(serviceLock);
        endWorker();
    }
}

void ReverseListenerService::start()
{
    wxMutexLocker lock(serviceLock);
    // Starts only from stopped == 1; a failed thread start leaves it at 1, so a later start tries
    // again.
    if (stopped != 1)
        return;
    if (!startWorker([this] { lookupThreadRoutine(); }, name + ": cannot start the listener thread"))
        return;
    stopped = 0;
}

void ReverseListenerService::stop()
{
    wxMutexLocker lock(serviceLock);
    if (stopped != 0)
        return;
    endWorker();
    stopped = 1;
}

// Nothing to look up: the listener thread does all of this service's work.
void ReverseListenerService::refresh() {}

void ReverseListenerService::lookupThreadRoutine()
{
    UniqueFd listener = setupTCPServer();
    if (!listener.valid()) {
        wxLogError("%s", texts.initFailure);
        // Called on the failure path too, so the subclass's cleanup runs however the thread ends.
        listenerEnding();
        return;
    }
    serveSockets(listener.get());
    // Runs while the listening socket is still open and before boundPort drops to 0.
    listenerEnding();
    boundPort.store(0);
    ::shutdown(listener.get(), SHUT_RDWR);
    listener.reset();
    wxLogMessage("%s", texts.stopped);
}

UniqueFd ReverseListenerService::setupTCPServer()
{
    const long port = application->getConfigLong(portKey, defaultPort);
    // Port 0 (or one that is no port at all) gives no service text, which the resolver refuses.
    char portText[kPortTextSize] = {};
    if (port > 0 && port <= 65535)
        std::snprintf(portText, sizeof portText, "%d", static_cast<int>(port));
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // With no host, AI_PASSIVE gives the wildcard addresses; AI_ADDRCONFIG keeps to the families
    // this host has configured; AI_NUMERICSERV rules out a service-name lookup, so port 17600 is
    // resolved from the text "17600".
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(nullptr, portText[0] ? portText : nullptr, &hints, &found);
    if (resolved != 0) {
        wxLogMessage(texts.resolverFailure, wxString(gai_strerror(resolved)));
        return UniqueFd();
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
    for (const addrinfo* address = startAddress(found, readPreferIpv6()); address; address = address->ai_next) {
        // Any failed step below moves on to the next entry.
        UniqueFd fd(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
        if (!fd.valid())
            continue;
        const int zero = 0;
        const int one = 1;
        // A dual-stack socket also takes IPv4 peers.
        if (address->ai_family == AF_INET6 &&
            ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0)
            continue;
        // SO_REUSEADDR lets a restarted listener bind the port while earlier connections linger in
        // TIME_WAIT; listen asks for a backlog of 10 peers not yet accepted.
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(fd.get(), address->ai_addr, address->ai_addrlen) != 0 || ::listen(fd.get(), 10) != 0)
            continue;
        sockaddr_storage bound;
        socklen_t length = kAddressBufferSize;
        char boundPortText[kPortTextSize] = {};
        // The port is read back from the bound socket, so the logged port and boundPort show what
        // the kernel actually bound.
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
            ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, nullptr, 0, boundPortText,
                          sizeof boundPortText, NI_NUMERICSERV) != 0)
            continue;
        wxLogMessage(texts.listening, wxString(boundPortText),
                     wxString(bound.ss_family == AF_INET6 ? "(IPv6 dual-stack)" : ""));
        boundPort.store(std::atoi(boundPortText));
        return fd;
    }
    return UniqueFd();
}

void ReverseListenerService::serveSockets(int listener)
{
    while (!stopRequested.load()) {
        // With no wake descriptor (wakeFd < 0) only the listener is polled, and a stop is then
        // noticed within kWaitMs.
        pollfd entries[2] = {{listener, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(entries, wakeFd >= 0 ? 2 : 1, kWaitMs);
        // Saved before idle(), whose calls may change errno.
        const int savedErrno = errno;
        idle();
        // Checked after idle, so a stop that woke the wait returns before another accept.
        if (stopRequested.load())
            return;
        if (ready < 0) {
            if (savedErrno == EINTR)
                continue;
            wxLogError("%s", texts.selectError);
            pause(kErrorPauseMs);
            continue;
        }
        // A wake on wakeFd alone only loops back to the stop check.
        if (ready > 0 && (entries[0].revents & POLLIN))
            acceptOne(listener);
    }
}

void ReverseListenerService::acceptOne(int listener)
{
    sockaddr_storage address;
    socklen_t length = kAddressBufferSize;
    UniqueFd accepted(::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC));
    if (!accepted.valid()) {
        const int savedErrno = errno;
        // These only mean no peer is ready now; the next wait tries again.
        if (savedErrno == EINTR || savedErrno == EAGAIN || savedErrno == EWOULDBLOCK)
            return;
        // Out of descriptors or memory: the peer stays in the backlog; try again after a pause.
        peerLog.log(wxLOG_Error, texts.acceptError, savedErrno);
        pause(kErrorPauseMs);
        return;
    }
    char hostText[kHostTextSize] = {};
    char portText[kPortTextSize] = {};
    const int named = ::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, hostText, sizeof hostText,
                                    portText, sizeof portText, NI_NUMERICHOST | NI_NUMERICSERV);
    if (named != 0) {
        peerLog.log(wxLOG_Message, texts.boundPortInfoError, wxString(gai_strerror(named)));
        return;
    }
    const int one = 1;
    if (::setsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        const int savedErrno = errno;
        peerLog.log(wxLOG_Message, texts.noDelayError, savedErrno, systemErrorText(savedErrno));
        return;
    }
    wxString host = wxString(hostText).Upper();
    if (host.StartsWith("::FFFF:"))
        host.Replace("::FFFF:", "");
    handOver(std::move(accepted), host, std::atoi(portText));
}

void ReverseListenerService::pause(int ms)
{
    // Returns early when wakeFd becomes readable; with no wake descriptor poll is given no entries
    // and just sleeps for ms.
    pollfd entry{wakeFd, POLLIN, 0};
    ::poll(&entry, wakeFd >= 0 ? 1 : 0, ms);
}
