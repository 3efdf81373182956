#include "ipc/PipeChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <ctime>

#include <wx/log.h>

#include "app/SystemError.h"
#include "ipc/Backoff.h"
#include "ipc/ChannelStop.h"
#include "ipc/ControlRequest.h"
#include "ipc/PrivateIpcPath.h"

namespace {

using Clock = std::chrono::steady_clock;
using Wait = ChannelStop::Wait;

// A pipe request is one line read into a buffer of 65,535 bytes that keeps one for the zero.
constexpr size_t kMaxPipeRequest = 65534;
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

bool ownFifo(int fd)
{
    struct stat info;
    return ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode) && info.st_uid == ::geteuid();
}

} // namespace

PipeChannel::PipeChannel(RequestAnswerer answer, const IpcChannelPaths& paths, const ChannelStop& stop,
                         const std::atomic<bool>& stopping)
    : answer(std::move(answer)), paths(paths), stop(stop), stopping(stopping)
{
}

bool PipeChannel::create()
{
    if (!PrivateIpcPath::ensureFifo(paths.requestPath)) {
        int error = errno;
        wxLogError("IPC Server (mknod server pipe %s) failed, error %lu (%s)", paths.requestPath,
                   static_cast<unsigned long>(error), systemErrorText(error));
        return false;
    }
    if (!PrivateIpcPath::ensureFifo(paths.responsePath)) {
        int error = errno;
        wxLogError("IPC Server (mknod server response pipe %s) failed, error %lu (%s)", paths.responsePath,
                   static_cast<unsigned long>(error), systemErrorText(error));
        ::unlink(paths.requestPath.c_str());
        return false;
    }
    pipesCreated = true;
    return true;
}

void PipeChannel::removePipes()
{
    ::unlink(paths.requestPath.c_str());
    ::unlink(paths.responsePath.c_str());
    pipesCreated = false;
}

bool PipeChannel::openFirstRequest()
{
    firstRequestPipe = openRequestPipe();
    if (!firstRequestPipe.valid())
        removePipes();
    return firstRequestPipe.valid();
}

void PipeChannel::discard()
{
    if (pipesCreated)
        removePipes();
}

UniqueFd PipeChannel::openRequestPipe()
{
    // Non-blocking, so that the thread waits for a writer in poll, together with the stop.
    UniqueFd fd(::open(paths.requestPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        int error = errno;
        wxLogError("IPC Server failed to open server pipe, error %lu (%s)", static_cast<unsigned long>(error),
                   systemErrorText(error));
        return fd;
    }
    if (!ownFifo(fd.get())) {
        wxLogError("IPC Server failed to open server pipe, %s is no longer our pipe", paths.requestPath);
        fd.reset();
    }
    return fd;
}

void PipeChannel::serve()
{
    UniqueFd requestPipe = std::move(firstRequestPipe);
    while (!stopping) {
        if (!requestPipe.valid())
            requestPipe = openRequestPipe();
        if (!requestPipe.valid())
            break;
        std::string line;
        Received received = readPipeRequest(requestPipe.get(), line);
        if (received == Received::kStopped)
            break;
        if (received != Received::kRequest) {
            // Nothing to answer: the next reader is opened before this one is closed. The
            // system drops what a pipe holds once it has no reader and no writer, so a request
            // written and closed in between would go, and its client wait for nothing.
            requestPipe = openRequestPipe();
            continue;
        }
        // Closed before the request is served: a second client cannot queue its request
        // behind this one and then read this one's answer; it waits until we reopen.
        requestPipe.reset();
        answerThroughResponsePipe(answer(ControlRequest::decode(line.data(), line.size())) + '\x01');
    }
    removePipes();
}

PipeChannel::Received PipeChannel::readPipeRequest(int fd, std::string& line)
{
    // Without limit for the next writer; then the writer has a little time to finish.
    if (stop.waitReadable(fd, -1) == Wait::kStop)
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
            wxLogMessage("IPC Server fgets failed, error %lu (%s)", 0UL, systemErrorText(0));
            return Received::kEmpty;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            int error = errno;
            wxLogMessage("IPC Server fgets failed, error %lu (%s)", static_cast<unsigned long>(error),
                         systemErrorText(error));
            return Received::kFailed;
        }
        Wait wait = stop.waitReadable(fd, millisecondsLeft(deadline));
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

void PipeChannel::answerThroughResponsePipe(const std::string& bytes)
{
    UniqueFd responsePipe = openResponsePipe(bytes.size());
    if (!responsePipe.valid())
        return;
    if (writeWhole(responsePipe.get(), bytes))
        waitUntilDrained(responsePipe.get());
}

UniqueFd PipeChannel::openResponsePipe(size_t answerSize)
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
                         systemErrorText(error));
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

bool PipeChannel::writeWhole(int fd, const std::string& bytes)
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
                 static_cast<int>(bytes.size()), static_cast<unsigned long>(error), systemErrorText(error));
    return false;
}

void PipeChannel::waitUntilDrained(int fd)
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
