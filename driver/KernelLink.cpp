#include "driver/KernelLink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

KernelLink::~KernelLink()
{
    if (fd >= 0)
        ::close(fd);
}

void KernelLink::adopt(int socket, std::chrono::milliseconds writeLimit)
{
    std::lock_guard<std::mutex> state(stateLock);
    if (fd >= 0 || ended) {
        ::close(socket);
        return;
    }
    limit = writeLimit;
    fd = socket;
}

namespace {

// ENOBUFS and ENOMEM: the system had no memory for the send just now, which may pass.
bool mayPass(int error)
{
    return error == ENOBUFS || error == ENOMEM;
}

// The first pause after such a failure, and the longest: long enough not to spin while memory
// is short, short enough that a write limit of a few hundred milliseconds still tries often.
constexpr std::chrono::milliseconds kFirstRetryPause{1};
constexpr std::chrono::milliseconds kLongestRetryPause{50};

} // namespace

KernelLink::WriteResult KernelLink::write(const iovec* pieces, int count, const Send& send)
{
    WriteResult result;
    if (count < 0 || count > 4) {
        result.error = EINVAL;
        return result;
    }
    // Set at the first wait, for the writers ahead, for room in the socket or for memory: from
    // then on the whole write has one limit, however many bytes the kernel takes now and then.
    // Without a wait (every transfer, while the kernel keeps up) no clock is read.
    bool stalled = false;
    std::chrono::steady_clock::time_point deadline;
    {
        std::unique_lock<std::mutex> state(stateLock);
        if (ended || writesRefused || fd < 0) {
            result.error = EBADF;
            return result;
        }
        const uint64_t ticket = nextTicket++;
        if (ticket != serving) {
            stalled = true;
            deadline = std::chrono::steady_clock::now() + limit;
            const bool turn = writerLeft.wait_until(state, deadline, [&] {
                return serving == ticket || ended || writesRefused;
            });
            // A cut or ended link has no more turns to give: the tickets behind this one are
            // never served, and nobody waits for them.
            if (ended || writesRefused) {
                result.error = EBADF;
                return result;
            }
            if (!turn) {
                // The writers ahead held the socket for all of this reply's time: as good as a
                // kernel that did not take it.
                writesRefused = true;
                result.error = EAGAIN;
                result.limitPassed = true;
                result.cut = true;
                state.unlock();
                writerLeft.notify_all();
                return result;
            }
        }
    }
    iovec local[4];
    for (int i = 0; i < count; ++i)
        local[i] = pieces[i];
    int current = 0;
    // Bytes of the current piece that went out already.
    size_t currentDone = 0;
    auto skipEmpty = [&] {
        while (current < count && local[current].iov_len == 0) {
            ++current;
            currentDone = 0;
        }
    };
    auto finish = [&](int error, bool limitPassed) {
        {
            std::lock_guard<std::mutex> state(stateLock);
            ++serving;
            if (error != 0) {
                result.error = error;
                result.piece = current;
                result.partial = currentDone > 0;
                result.limitPassed = limitPassed;
                // Not cut again by a link that another writer cut or that ended meanwhile.
                result.cut = !writesRefused && !ended;
                writesRefused = true;
            }
        }
        writerLeft.notify_all();
        return result;
    };
    // How long until the limit, starting it now if this is the first wait.
    auto timeLeft = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!stalled) {
            stalled = true;
            deadline = now + limit;
        }
        return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    };
    std::chrono::milliseconds retryPause = kFirstRetryPause;
    skipEmpty();
    while (current < count) {
        msghdr header{};
        header.msg_iov = local + current;
        header.msg_iovlen = static_cast<size_t>(count - current);
        const ssize_t sent = send(fd.load(), &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            const int error = errno;
            // A signal can cut a write: go on where it stopped.
            if (error == EINTR)
                continue;
            const bool full = error == EAGAIN || error == EWOULDBLOCK;
            if (!full && !mayPass(error))
                return finish(error, false);
            const std::chrono::milliseconds left = timeLeft();
            if (left.count() <= 0)
                return finish(full ? EAGAIN : error, true);
            if (full) {
                // Readiness, an error or a shutdown from another thread all end the wait; the
                // next send tells which.
                pollfd entry{fd.load(), POLLOUT, 0};
                ::poll(&entry, 1, static_cast<int>(left.count()));
            } else {
                // Nothing tells when memory is back; the socket may well be writable all along.
                std::this_thread::sleep_for(std::min(retryPause, left));
                retryPause = std::min(retryPause * 2, kLongestRetryPause);
            }
            continue;
        }
        result.begun = result.begun || sent > 0;
        size_t done = static_cast<size_t>(sent);
        while (current < count && done >= local[current].iov_len) {
            done -= local[current].iov_len;
            ++current;
            currentDone = 0;
        }
        if (current < count) {
            local[current].iov_base = static_cast<uint8_t*>(local[current].iov_base) + done;
            local[current].iov_len -= done;
            currentDone += done;
        }
        skipEmpty();
    }
    return finish(0, false);
}

size_t KernelLink::writersInLine()
{
    std::lock_guard<std::mutex> state(stateLock);
    return static_cast<size_t>(nextTicket - serving);
}

void KernelLink::shutdown()
{
    // Without waiting for the writer's turn: a writer waiting for room in the socket holds it.
    const int socket = fd.load();
    if (socket >= 0)
        ::shutdown(socket, SHUT_RDWR);
}

void KernelLink::end()
{
    {
        std::lock_guard<std::mutex> state(stateLock);
        ended = true;
    }
    // Writers waiting for a turn leave at once.
    writerLeft.notify_all();
    shutdown();
}
