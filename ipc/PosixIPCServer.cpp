#include "ipc/PosixIPCServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <system_error>

#include <wx/log.h>

#include "ipc/Backoff.h"
#include "ipc/ControlRequest.h"
#include "ipc/PrivateIpcPath.h"

namespace {

using Clock = std::chrono::steady_clock;

// A pipe request is one line read into a buffer of 65,535 bytes that keeps one for the zero.
constexpr size_t kMaxPipeRequest = 65534;
// The longest request the socket accepts before its 0x04.
constexpr size_t kMaxSocketRequest = 65535;
// A writer sends its request in one write and closes; one that stalls half way gives up the
// pipe channel after this.
constexpr auto kPipeRequestBudget = std::chrono::seconds(2);
// The client opens the response pipe right after its request; an answer that finds no reader
// within this time belongs to a client that gave up.
constexpr auto kResponseOpenBudget = std::chrono::milliseconds(1000);
// A reader that has the response pipe open but does not read.
constexpr auto kResponseWriteBudget = std::chrono::seconds(4);
// The answer must be read out of the pipe before the next client may open it, or that client
// would read this one's answer.
constexpr auto kResponseDrainBudget = std::chrono::seconds(1);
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

int millisecondsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool ownFifo(int fd)
{
    struct stat info;
    return ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode) && info.st_uid == ::geteuid();
}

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

PosixIPCServer::PosixIPCServer(LocalApplication* application, bool runningAsService, const IpcChannelPaths& paths)
    : IPCServer(application, runningAsService), paths(paths)
{
}

PosixIPCServer::~PosixIPCServer()
{
    stop();
}

bool PosixIPCServer::start()
{
    stopEvent.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopEvent.valid()) {
        int error = errno;
        wxLogError("IPC Server eventfd failed, error %lu (%s)", static_cast<unsigned long>(error), std::strerror(error));
        return false;
    }
    if (!createPipes())
        return false;
    // Both channels exist before start returns, so whoever learns that the client is up can use
    // either at once; each fails alone (a request pipe that cannot be opened ends the pipe channel).
    firstRequestPipe = openRequestPipe();
    if (!firstRequestPipe.valid())
        removePipes();
    socketOpened = openListeningSocket();
    try {
        if (firstRequestPipe.valid())
            pipeThread = std::thread(&PosixIPCServer::connectionThreadRoutine, this);
        if (socketOpened)
            socketThread = std::thread(&PosixIPCServer::afLocalConnectionThreadRoutine, this);
    } catch (const std::system_error& e) {
        wxLogError("IPC Server could not start its threads: %s", e.what());
        return false;
    }
    return true;
}

bool PosixIPCServer::createPipes()
{
    if (!PrivateIpcPath::ensureFifo(paths.requestPath)) {
        int error = errno;
        wxLogError("IPC Server (mknod server pipe %s) failed, error %lu (%s)", paths.requestPath,
                   static_cast<unsigned long>(error), std::strerror(error));
        return false;
    }
    if (!PrivateIpcPath::ensureFifo(paths.responsePath)) {
        int error = errno;
        wxLogError("IPC Server (mknod server response pipe %s) failed, error %lu (%s)", paths.responsePath,
                   static_cast<unsigned long>(error), std::strerror(error));
        ::unlink(paths.requestPath.c_str());
        return false;
    }
    pipesCreated = true;
    return true;
}

void PosixIPCServer::removePipes()
{
    ::unlink(paths.requestPath.c_str());
    ::unlink(paths.responsePath.c_str());
    pipesCreated = false;
}

void PosixIPCServer::stop()
{
    if (stopped)
        return;
    stopped = true;
    IPCServer::stop();
    if (stopEvent.valid()) {
        uint64_t one = 1;
        ssize_t ignored = ::write(stopEvent.get(), &one, sizeof one);
        (void)ignored;
    }
    {
        std::lock_guard<std::mutex> lock(handlersLock);
        handlersStopping = true;
    }
    listenerWake.notify_all();
    if (socketThread.joinable())
        socketThread.join();
    else if (socketOpened)
        removeSocketFiles();
    waitForHandlers();
    if (pipeThread.joinable())
        pipeThread.join();
    else if (pipesCreated)
        removePipes();
}

PosixIPCServer::Wait PosixIPCServer::waitReadable(int fd, int timeoutMs)
{
    while (true) {
        struct pollfd pfds[2] = {{stopEvent.get(), POLLIN, 0}, {fd, POLLIN, 0}};
        int ready = ::poll(pfds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || pfds[0].revents)
            return Wait::kStop;
        if (ready == 0)
            return Wait::kTimeout;
        return Wait::kReady;
    }
}

// --- Pipe channel ---------------------------------------------------------------------------

UniqueFd PosixIPCServer::openRequestPipe()
{
    // Non-blocking, so that the thread waits for a writer in poll, together with the stop.
    UniqueFd fd(::open(paths.requestPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        int error = errno;
        wxLogError("IPC Server failed to open server pipe, error %lu (%s)", static_cast<unsigned long>(error),
                   std::strerror(error));
        return fd;
    }
    if (!ownFifo(fd.get())) {
        wxLogError("IPC Server failed to open server pipe, %s is no longer our pipe", paths.requestPath);
        fd.reset();
    }
    return fd;
}

void PosixIPCServer::connectionThreadRoutine()
{
    UniqueFd requestPipe = std::move(firstRequestPipe);
    while (!stopping) {
        if (!requestPipe.valid())
            requestPipe = openRequestPipe();
        if (!requestPipe.valid())
            break;
        std::string line;
        Received received = readPipeRequest(requestPipe.get(), line);
        // Closed before the request is served: a second client cannot queue its request
        // behind this one and then read this one's answer; it waits until we reopen.
        requestPipe.reset();
        if (received == Received::kStopped)
            break;
        if (received != Received::kRequest)
            continue;
        answerThroughResponsePipe(processRequest(ControlRequest::decode(line.data(), line.size())) + '\x01');
    }
    removePipes();
}

PosixIPCServer::Received PosixIPCServer::readPipeRequest(int fd, std::string& line)
{
    // Without limit for the next writer; then the writer has a little time to finish.
    if (waitReadable(fd, -1) == Wait::kStop)
        return Received::kStopped;
    auto deadline = Clock::now() + kPipeRequestBudget;
    char chunk[4096];
    while (line.size() < kMaxPipeRequest) {
        size_t want = std::min(sizeof chunk, kMaxPipeRequest - line.size());
        ssize_t got = ::read(fd, chunk, want);
        if (got > 0) {
            const void* newline = std::memchr(chunk, '\n', static_cast<size_t>(got));
            if (newline) {
                line.append(chunk, static_cast<const char*>(newline) - chunk + 1);
                return Received::kRequest;
            }
            line.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got == 0) {
            if (!line.empty())
                return Received::kRequest;
            wxLogMessage("IPC Server fgets failed, error %lu (%s)", 0UL, std::strerror(0));
            return Received::kEmpty;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            int error = errno;
            wxLogMessage("IPC Server fgets failed, error %lu (%s)", static_cast<unsigned long>(error),
                         std::strerror(error));
            return Received::kFailed;
        }
        Wait wait = waitReadable(fd, millisecondsLeft(deadline));
        if (wait == Wait::kStop)
            return Received::kStopped;
        if (wait == Wait::kTimeout) {
            wxLogMessage("IPC Server dropped an unfinished request of %lu bytes: the writer sent no line end "
                         "and did not close within %d ms",
                         static_cast<unsigned long>(line.size()),
                         static_cast<int>(std::chrono::milliseconds(kPipeRequestBudget).count()));
            return Received::kFailed;
        }
    }
    return Received::kRequest;
}

void PosixIPCServer::answerThroughResponsePipe(const std::string& bytes)
{
    UniqueFd responsePipe = openResponsePipe(bytes.size());
    if (!responsePipe.valid())
        return;
    if (writeWhole(responsePipe.get(), bytes))
        waitUntilDrained(responsePipe.get());
}

UniqueFd PosixIPCServer::openResponsePipe(size_t answerSize)
{
    auto deadline = Clock::now() + kResponseOpenBudget;
    Backoff backoff;
    while (true) {
        // Non-blocking: an open that waited for a reader would hand this answer to whichever
        // client opens the pipe next, not to the one that asked.
        UniqueFd fd(::open(paths.responsePath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid()) {
            if (ownFifo(fd.get()))
                return fd;
            wxLogMessage("IPC Server failed to open client pipe, %s is not our pipe", paths.responsePath);
            return UniqueFd();
        }
        int error = errno;
        if (error != ENXIO) {
            wxLogMessage("IPC Server failed to open client pipe, error %lu (%s)", static_cast<unsigned long>(error),
                         std::strerror(error));
            return UniqueFd();
        }
        if (Clock::now() >= deadline) {
            wxLogMessage("IPC Server dropped an answer of %lu bytes: no client opened %s within %d ms",
                         static_cast<unsigned long>(answerSize), paths.responsePath,
                         static_cast<int>(std::chrono::milliseconds(kResponseOpenBudget).count()));
            return UniqueFd();
        }
        backoff.wait();
    }
}

bool PosixIPCServer::writeWhole(int fd, const std::string& bytes)
{
    auto deadline = Clock::now() + kResponseWriteBudget;
    size_t written = 0;
    int error = 0;
    while (written < bytes.size()) {
        ssize_t done = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (done > 0) {
            written += static_cast<size_t>(done);
            continue;
        }
        error = done < 0 ? errno : 0;
        if (done < 0 && error == EINTR)
            continue;
        if (done < 0 && error == EAGAIN) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            int left = millisecondsLeft(deadline);
            if (left > 0 && ::poll(&pfd, 1, left) > 0 && !(pfd.revents & POLLERR))
                continue;
            error = left > 0 ? EPIPE : ETIMEDOUT;
        }
        break;
    }
    if (written == bytes.size())
        return true;
    wxLogMessage("IPC Server fwrite failed (%d bytes written, %d expected), error %lu (%s)", static_cast<int>(written),
                 static_cast<int>(bytes.size()), static_cast<unsigned long>(error), std::strerror(error));
    return false;
}

void PosixIPCServer::waitUntilDrained(int fd)
{
    // A reader that reads to the end closes its end at once (POLLERR wakes us then); one
    // that waits for our close to see the end of the answer is looked at again after a
    // growing wait. Either way the next client is served as soon as this one is done.
    auto deadline = Clock::now() + kResponseDrainBudget;
    std::chrono::microseconds step(50);
    while (Clock::now() < deadline) {
        int unread = 0;
        if (::ioctl(fd, FIONREAD, &unread) != 0 || unread == 0)
            return;
        // POLLERR: the reader has gone; what it left unread goes with our close.
        struct pollfd pfd = {fd, 0, 0};
        const struct timespec wait = {0, static_cast<long>(std::chrono::nanoseconds(step).count())};
        if (::ppoll(&pfd, 1, &wait, nullptr) > 0 && (pfd.revents & POLLERR))
            return;
        step = std::min(step * 2, std::chrono::microseconds(2000));
    }
}

// --- Socket channel -------------------------------------------------------------------------

bool PosixIPCServer::openListeningSocket()
{
    if (!PrivateIpcPath::ensureDirectory(paths.socketDirectory)) {
        int error = errno;
        wxLogError("IPC Server socket directory %s unusable, error %lu (%s)", paths.socketDirectory,
                   static_cast<unsigned long>(error), std::strerror(error));
        return false;
    }
    // Non-blocking: idle handler threads wait for connections beside the listener, and all
    // but the one that gets a connection find nothing to accept.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        int error = errno;
        wxLogError("IPC Server AF_UNIX socket create failed, error %lu (%s)", static_cast<unsigned long>(error),
                   std::strerror(error));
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
                   std::strerror(error));
        removeSocketFiles();
        return false;
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(fd.get(), kListenBacklog) != 0) {
        int error = errno;
        wxLogError("IPC Server listen AF_LOCAL socket failed, error %lu (%s)", static_cast<unsigned long>(error),
                   std::strerror(error));
        removeSocketFiles();
        return false;
    }
    listeningSocket = std::move(fd);
    return true;
}

void PosixIPCServer::removeSocketFiles()
{
    ::unlink(paths.socketPath().c_str());
    ::rmdir(paths.socketDirectory.c_str());
}

void PosixIPCServer::afLocalConnectionThreadRoutine()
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
        if (waitReadable(listeningSocket.get(), -1) == Wait::kStop)
            break;
        int fd = acceptConnection();
        if (fd >= 0)
            startHandler(fd);
    }
    waitForHandlers();
    listeningSocket.reset();
    removeSocketFiles();
}

int PosixIPCServer::acceptConnection()
{
    int fd = ::accept4(listeningSocket.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        return fd;
    int error = errno;
    // EAGAIN: another thread took it.
    if (error == EINTR || error == EAGAIN || error == ECONNABORTED)
        return -1;
    wxLogMessage("IPC Server accept AF_LOCAL socket failed, error %lu (%s)", static_cast<unsigned long>(error),
                 std::strerror(error));
    // Out of descriptors or memory: give the system a moment instead of spinning.
    waitReadable(stopEvent.get(), 100);
    return -1;
}

void PosixIPCServer::startHandler(int fd)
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
    try {
        std::thread(&PosixIPCServer::afSocketHandlerThreadRoutine, this, fd).detach();
    } catch (const std::system_error& e) {
        wxLogMessage("IPC Server could not start a request thread: %s", e.what());
        sendBestEffort(fd, "ERROR: too many requests at once");
        ::close(fd);
        std::lock_guard<std::mutex> lock(handlersLock);
        --activeHandlers;
        handlersIdle.notify_all();
    }
}

void PosixIPCServer::afSocketHandlerThreadRoutine(int fd)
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
            const Wait wait = waitReadable(listeningSocket.get(), std::max(millisecondsLeft(deadline), 1));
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

void PosixIPCServer::waitForHandlers()
{
    std::unique_lock<std::mutex> lock(handlersLock);
    handlersStopping = true;
    handlersIdle.wait(lock, [this] { return activeHandlers == 0; });
}

void PosixIPCServer::serveSocketConnection(int fd)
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
        sendSocketAnswer(fd, processRequest(ControlRequest::decode(request.data(), request.size())));
        return;
    case Received::kTooLong:
        sendSocketAnswer(fd, "ERROR: request too long");
        return;
    default:
        return;
    }
}

PosixIPCServer::Received PosixIPCServer::readSocketRequest(int fd, std::string& request)
{
    auto deadline = Clock::now() + kSocketRequestBudget;
    char chunk[4096];
    while (true) {
        Wait wait = waitReadable(fd, millisecondsLeft(deadline));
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

void PosixIPCServer::sendSocketAnswer(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t done = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            int error = errno;
            wxLogMessage("Failed to write ipc local response, %lu (%s)", static_cast<unsigned long>(error),
                         std::strerror(error));
            return;
        }
        sent += static_cast<size_t>(done);
    }
}
