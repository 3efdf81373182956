#include "ipc/IpcClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "app/PlatformBlock.h"
#include "app/Utf8Text.h"
#include "ipc/Backoff.h"
#include "ipc/IpcPaths.h"
#include "app/UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;

// The whole exchange, the running instance's own waits of up to 3 s included.
constexpr auto kAnswerBudget = std::chrono::seconds(4);
// How long a busy instance may keep its request pipe closed before we give up on it.
constexpr auto kRequestOpenBudget = std::chrono::milliseconds(1500);
// Longer than one whole exchange of the client before us.
constexpr auto kTurnBudget = std::chrono::seconds(6);

wxString systemError(const char* format, int error)
{
    return wxString::Format(format, static_cast<unsigned long>(error), std::strerror(error));
}

// We may run as root: only talk through a FIFO that root or we ourselves own, so another user
// cannot plant a file there and read our request.
bool trustedFifo(const struct stat& info)
{
    return S_ISFIFO(info.st_mode) && (info.st_uid == 0 || info.st_uid == ::getuid());
}

wxString untrustedText(const char* path)
{
    return wxString::Format("ERROR: %s is not a pipe owned by root or by you", path);
}

int openRequestPipe(const char* path)
{
    // The running instance closes its end while it works on another request; wait a little
    // for it to come back rather than failing at once.
    auto deadline = Clock::now() + kRequestOpenBudget;
    Backoff backoff;
    while (true) {
        int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO || Clock::now() >= deadline)
            return fd;
        backoff.wait();
    }
}

// Pipe clients take turns: two requests written into the request pipe at once reach the
// server as one, and both clients would read the one answer. The turn is a lock on the
// control socket's directory, which exists while an instance runs; without it (no such
// directory, or one we may not trust) we go ahead unlocked, and after kTurnBudget too, so a
// stuck client cannot block everybody.
UniqueFd takePipeTurn()
{
    UniqueFd directory(::open(kIpcSocketDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!directory.valid() || ::fstat(directory.get(), &info) != 0 || (info.st_uid != 0 && info.st_uid != ::getuid()))
        return UniqueFd();
    auto deadline = Clock::now() + kTurnBudget;
    Backoff backoff;
    while (::flock(directory.get(), LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= deadline)
            return UniqueFd();
        backoff.wait();
    }
    return directory;
}

bool endsWithTerminator(const std::string& bytes)
{
    return !bytes.empty() && bytes.back() == '\x01';
}

} // namespace

bool sendIpcRequest(const wxString& request, wxString& answer, wxString& error)
{
    return sendRequestViaPipes(request, answer, error);
}

bool sendRequestViaPipes(const wxString& request, wxString& answer, wxString& error)
{
    const char* requestPath = platformBlock.requestPath;
    const char* responsePath = platformBlock.responsePath;

    struct stat info;
    if (::lstat(requestPath, &info) != 0) {
        int e = errno;
        error = e == ENOENT ? wxString("An existing client is not running. Start the client first so it can be connected to")
                            : systemError("IPC stat failed, error %lu (%s)", e);
        return false;
    }
    if (!trustedFifo(info)) {
        error = untrustedText(requestPath);
        return false;
    }
    UniqueFd turn = takePipeTurn();

    {
        UniqueFd requestPipe(openRequestPipe(requestPath));
        struct stat opened;
        if (requestPipe.get() < 0) {
            error = "No response from IPC server";
            return false;
        }
        if (::fstat(requestPipe.get(), &opened) != 0 || !trustedFifo(opened)) {
            error = untrustedText(requestPath);
            return false;
        }
        // The server takes a writer that closes without a byte for one that gave up and
        // answers nothing; an empty request goes as an empty line, so it gets its answer.
        wxScopedCharBuffer bytes = request.empty() ? wxScopedCharBuffer::CreateNonOwned("\n", 1) : request.utf8_str();
        size_t expected = bytes.length();
        ssize_t written = ::write(requestPipe.get(), bytes.data(), expected);
        if (written < 0 || static_cast<size_t>(written) != expected) {
            int e = written < 0 ? errno : 0;
            error = wxString::Format("IPC client write request failed (%d bytes written, %d expected), error %lu (%s)",
                                     static_cast<int>(written < 0 ? 0 : written), static_cast<int>(expected),
                                     static_cast<unsigned long>(e), std::strerror(e));
            return false;
        }
    }

    UniqueFd responsePipe(::open(responsePath, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (responsePipe.get() < 0) {
        error = systemError("IPC client, server response open failed, error %lu (%s)", errno);
        return false;
    }
    struct stat opened;
    if (::fstat(responsePipe.get(), &opened) != 0 || !trustedFifo(opened)) {
        error = untrustedText(responsePath);
        return false;
    }

    auto deadline = Clock::now() + kAnswerBudget;
    std::string collected;
    bool sawData = false;
    Backoff noWriter;
    while (!endsWithTerminator(collected)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            error = "IPC client timeout waiting for server...";
            return false;
        }
        struct pollfd pfd = {responsePipe.get(), POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            error = "IPC client timeout waiting for server...";
            return false;
        }
        if (ready < 0 || !(pfd.revents & (POLLIN | POLLHUP))) {
            error = "IPC client unknown error";
            return false;
        }
        char piece[512];
        ssize_t got = ::read(responsePipe.get(), piece, sizeof piece);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            error = systemError("IPC read failed, error %lu (%s)", errno);
            return false;
        }
        if (got == 0) {
            // No writer yet: the instance has not opened its end. Once it has written, an end
            // of stream before the terminator means it gave up half way.
            if (sawData) {
                error = "Error, IPC pipe was broken before finishing read";
                return false;
            }
            noWriter.wait();
            continue;
        }
        sawData = true;
        collected.append(piece, static_cast<size_t>(got));
    }
    collected.pop_back();
    answer = fromUtf8Strict(collected.data(), collected.size());
    return true;
}

bool sendRequestViaSocket(const wxString& request, wxString& answer, wxString& error)
{
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        error = systemError("IPC client AF_UNIX socket error %lu (%s)", errno);
        return false;
    }
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", ipcSocketPath().c_str());
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = systemError("IPC client AF_UNIX connect error %lu (%s)", errno);
        return false;
    }
    // The request and its end byte in one write: the server then wakes once for all of it.
    wxScopedCharBuffer bytes = request.utf8_str();
    std::string message(bytes.data() ? bytes.data() : "", bytes.length());
    message.push_back('\x04');
    if (::send(sock.get(), message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
        error = systemError("IPC AF_UNIX client write error %lu (%s)", errno);
        return false;
    }
    std::string collected;
    char piece[512];
    while (true) {
        ssize_t got = ::recv(sock.get(), piece, sizeof piece, MSG_WAITALL);
        if (got < 0 && errno == EINTR)
            continue;
        // Only the end of the stream ends the answer; a failure would pass a cut answer off
        // as a whole one.
        if (got < 0) {
            error = systemError("IPC AF_UNIX client read error %lu (%s)", errno);
            return false;
        }
        if (got == 0)
            break;
        collected.append(piece, static_cast<size_t>(got));
    }
    answer = fromUtf8Strict(collected.data(), collected.size());
    return true;
}
