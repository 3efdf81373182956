#include "driver/KernelLink.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

KernelLink::~KernelLink()
{
    if (fd >= 0)
        ::close(fd);
}

void KernelLink::adopt(int socket, std::chrono::milliseconds writeLimit)
{
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(writeLimit.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>(writeLimit.count() % 1000 * 1000);
    // Without it a kernel that reads nothing would hold the writing thread (a server
    // connection's reader) for ever. A failure leaves the socket as it was: writes then block
    // as they would anyway, and the device can still be detached.
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::lock_guard<std::mutex> state(stateLock);
    if (fd >= 0 || ended) {
        ::close(socket);
        return;
    }
    fd = socket;
}

KernelLink::WriteResult KernelLink::write(const iovec* pieces, int count)
{
    WriteResult result;
    if (count < 0 || count > 4) {
        result.error = EINVAL;
        return result;
    }
    std::lock_guard<std::mutex> lock(writeLock);
    {
        std::lock_guard<std::mutex> state(stateLock);
        if (ended || writesRefused || fd < 0) {
            result.error = EBADF;
            return result;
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
    skipEmpty();
    while (current < count) {
        msghdr header{};
        header.msg_iov = local + current;
        header.msg_iovlen = static_cast<size_t>(count - current);
        const ssize_t sent = ::sendmsg(fd.load(), &header, MSG_NOSIGNAL);
        if (sent < 0) {
            // A signal can cut a blocking write: go on where it stopped.
            if (errno == EINTR)
                continue;
            result.error = errno;
            result.piece = current;
            result.partial = currentDone > 0;
            if (result.error == EAGAIN || result.error == EWOULDBLOCK) {
                // The kernel took nothing for the send time limit, perhaps in the middle of a
                // reply: the stream can no longer be followed.
                result.error = EAGAIN;
                std::lock_guard<std::mutex> state(stateLock);
                writesRefused = true;
            }
            return result;
        }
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
    return result;
}

void KernelLink::shutdown()
{
    // Without the write lock: a writer blocked on a full socket holds it.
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
    shutdown();
}
