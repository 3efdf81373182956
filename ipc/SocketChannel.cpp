#include "ipc/SocketChannel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <wx/log.h>

#include "app/SystemError.h"
#include "app/ThreadStart.h"
#include "ipc/ChannelStop.h"
#include "ipc/ControlRequest.h"
#include "ipc/PrivateIpcPath.h"

namespace {

using Clock = std::chrono::steady_clock;
using Wait = ChannelStop::Wait;

// The longest request the socket accepts before its 0x04.
constexpr size_t kMaxSocketRequest = 65535;
// A socket peer that does not finish its request in this time is dropped.
constexpr auto kSocketRequestBudget = std::chrono::seconds(5);
constexpr int kSocketSendTimeoutSeconds = 5;
// Socket connections served at once; more are turned away rather than given a thread each.
constexpr int kMaxHandlers = 128;
// A handler thread that has served its connection waits this long for the next one before
// it ends: a script's requests one after the other reuse one thread instead of starting one
// each, which cost as much as the rest of the request.
constexpr auto kIdleHandlerLife = std::chrono::seconds(30);
// Bursts of clients connect faster than the listener starts their threads.
constexpr int kListenBacklog = SOMAXCONN;

bool peerMayControl(int fd, struct ucred& peer)
{
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    return peer.uid == 0 || peer.uid == ::geteuid();
}

void sendBestEffort(int fd, const char* text)
{
    ssize_t ignored = ::send(fd, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
}

} // namespace

SocketChannel::SocketChannel(RequestAnswerer answer, const IpcChannelPaths& paths, const ChannelStop& stop,
                             const std::atomic<bool>& stopping)
    : answer(std::move(answer)), paths(paths), channelStop(stop), stopping(stopping)
{
}

bool SocketChannel::startListener(wxString& why)
{
    return startThread(listener, why, &SocketChannel::afLocalConnectionThreadRoutine, this);
}

void SocketChannel::stop()
{
    {
        std::lock_guard<std::mutex> lock(handlersLock);
        handlersStopping = true;
    }
    listenerWake.notify_all();
    if (listener.joinable())
        listener.join();
    else if (opened)
        removeSocketFiles();
    waitForHandlers();
}

bool SocketChannel::open()
{
    if (!PrivateIpcPath::ensureDirectory(paths.socketDirectory)) {
        int error = errno;
        wxLogError("IPC Server socket directory %s unusable, error %lu (%s)", paths.socketDirectory,
                   static_cast<unsigned long>(error), systemErrorText(error));
        return false;
    }
    // Non-blocking: idle handler threads wait for connections beside the listener, and all
    // but the one that gets a connection find nothing to accept.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        int error = errno;
        wxLogError("IPC Server AF_UNIX socket create failed, error %lu (%s)", static_cast<unsigned long>(error),
                   systemErrorText(error));
        return false;
    }
    std::string path = paths.socketPath();
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        wxLogError("IPC Server socket path %s is too long", path);
        ::rmdir(paths.socketDirectory.c_str());
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        wxLogError("IPC Server bind AF_LOCAL socket failed, error %lu (%s)", static_cast<unsigned long>(error),
                   systemErrorText(error));
        removeSocketFiles();
        return false;
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(fd.get(), kListenBacklog) != 0) {
        int error = errno;
        wxLogError("IPC Server listen AF_LOCAL socket failed, error %lu (%s)", static_cast<unsigned long>(error),
                   systemErrorText(error));
        removeSocketFiles();
        return false;
    }
    listeningSocket = std::move(fd);
    opened = true;
    return true;
}

void SocketChannel::removeSocketFiles()
{
    ::unlink(paths.socketPath().c_str());
    ::rmdir(paths.socketDirectory.c_str());
}

void SocketChannel::afLocalConnectionThreadRoutine()
{
    while (!stopping) {
        {
            // Idle handlers take the connections themselves; the listener steps in only when
            // none waits, to start a handler or to turn the connection away.
            std::unique_lock<std::mutex> lock(handlersLock);
            listenerWake.wait(lock, [this] { return idleHandlers == 0 || handlersStopping; });
            if (handlersStopping)
                break;
        }
        if (channelStop.waitReadable(listeningSocket.get(), -1) == Wait::kStop)
            break;
        int fd = acceptConnection();
        if (fd >= 0)
            startHandler(fd);
    }
    waitForHandlers();
    listeningSocket.reset();
    removeSocketFiles();
}

int SocketChannel::acceptConnection()
{
    int fd = ::accept4(listeningSocket.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        return fd;
    int error = errno;
    // EAGAIN: another thread took it.
    if (error == EINTR || error == EAGAIN || error == ECONNABORTED)
        return -1;
    wxLogMessage("IPC Server accept AF_LOCAL socket failed, error %lu (%s)", static_cast<unsigned long>(error),
                 systemErrorText(error));
    // Out of descriptors or memory: give the system a moment instead of spinning.
    channelStop.pause(100);
    return -1;
}

void SocketChannel::startHandler(int fd)
{
    {
        std::lock_guard<std::mutex> lock(handlersLock);
        if (activeHandlers >= kMaxHandlers) {
            sendBestEffort(fd, "ERROR: too many requests at once");
            ::close(fd);
            return;
        }
        ++activeHandlers;
    }
    std::thread handler;
    wxString why;
    if (startThread(handler, why, &SocketChannel::afSocketHandlerThreadRoutine, this, fd)) {
        handler.detach();
        return;
    }
    wxLogMessage("IPC Server could not start a request thread: %s", why);
    sendBestEffort(fd, "ERROR: too many requests at once");
    ::close(fd);
    std::lock_guard<std::mutex> lock(handlersLock);
    --activeHandlers;
    handlersIdle.notify_all();
}

void SocketChannel::afSocketHandlerThreadRoutine(int fd)
{
    while (fd >= 0) {
        serveSocketConnection(fd);
        ::close(fd);
        fd = -1;
        {
            std::lock_guard<std::mutex> lock(handlersLock);
            if (handlersStopping)
                break;
            ++idleHandlers;
        }
        // Waits for the next connection itself, so a request costs no hand-over between threads.
        const auto deadline = Clock::now() + kIdleHandlerLife;
        while (fd < 0 && Clock::now() < deadline) {
            const Wait wait = channelStop.waitReadable(listeningSocket.get(), std::max(millisecondsLeft(deadline), 1));
            if (wait == Wait::kStop)
                break;
            if (wait == Wait::kReady)
                fd = acceptConnection();
        }
        std::lock_guard<std::mutex> lock(handlersLock);
        if (--idleHandlers == 0)
            listenerWake.notify_one();
    }
    // Nothing of this object may be touched once the count has dropped: stop may be waiting
    // to delete it.
    std::lock_guard<std::mutex> lock(handlersLock);
    --activeHandlers;
    handlersIdle.notify_all();
}

void SocketChannel::waitForHandlers()
{
    std::unique_lock<std::mutex> lock(handlersLock);
    handlersStopping = true;
    handlersIdle.wait(lock, [this] { return activeHandlers == 0; });
}

void SocketChannel::serveSocketConnection(int fd)
{
    struct ucred peer = {};
    if (!peerMayControl(fd, peer)) {
        wxLogMessage("IPC Server refused a request from uid %lu (pid %ld)", static_cast<unsigned long>(peer.uid),
                     static_cast<long>(peer.pid));
        sendSocketAnswer(fd, "ERROR: permission denied");
        return;
    }
    struct timeval sendTimeout = {kSocketSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

    std::string request;
    switch (readSocketRequest(fd, request)) {
    case Received::kRequest:
        sendSocketAnswer(fd, answer(ControlRequest::decode(request.data(), request.size())));
        return;
    case Received::kTooLong:
        sendSocketAnswer(fd, "ERROR: request too long");
        return;
    default:
        return;
    }
}

SocketChannel::Received SocketChannel::readSocketRequest(int fd, std::string& request)
{
    auto deadline = Clock::now() + kSocketRequestBudget;
    char chunk[4096];
    while (true) {
        Wait wait = channelStop.waitReadable(fd, millisecondsLeft(deadline));
        if (wait == Wait::kStop)
            return Received::kStopped;
        if (wait == Wait::kTimeout) {
            wxLogMessage("IPC Server dropped a local socket request: no end byte within %d ms (%lu bytes)",
                         static_cast<int>(std::chrono::milliseconds(kSocketRequestBudget).count()),
                         static_cast<unsigned long>(request.size()));
            return Received::kFailed;
        }
        ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A connection that ends before its end byte gets no answer.
        if (got <= 0)
            return Received::kFailed;
        const void* end = std::memchr(chunk, '\x04', static_cast<size_t>(got));
        size_t take = end ? static_cast<size_t>(static_cast<const char*>(end) - chunk) : static_cast<size_t>(got);
        request.append(chunk, take);
        if (request.size() > kMaxSocketRequest)
            return Received::kTooLong;
        if (end)
            return Received::kRequest;
    }
}

void SocketChannel::sendSocketAnswer(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t done = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            int error = errno;
            wxLogMessage("Failed to write ipc local response, %lu (%s)", static_cast<unsigned long>(error),
                         systemErrorText(error));
            return;
        }
        sent += static_cast<size_t>(done);
    }
}
