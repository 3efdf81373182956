#include "driver/KernelLink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

KernelLink::WriteResult KernelLink::write(const iovec* pieces, int count, const Send& send)
{
    WriteResult result;
    if (count < 0 || count > 4) {
        result.error = EINVAL;
        return result;
    }
    // Set at the first wait, for the writer ahead or for room in the socket: from then on the
    // whole write has one limit, however many bytes the kernel takes now and then. Without a
    // wait (every transfer, while the kernel keeps up) no clock is read.
    bool stalled = false;
    std::chrono::steady_clock::time_point deadline;
    {
        std::unique_lock<std::mutex> state(stateLock);
        if (writing) {
            stalled = true;
            deadline = std::chrono::steady_clock::now() + limit;
            if (!writerLeft.wait_until(state, deadline, [&] { return !writing; })) {
                // The writer ahead held the socket for all of this reply's time: as good as
                // a kernel that did not take it.
                writesRefused = true;
                result.error = EAGAIN;
                result.cut = true;
                return result;
            }
        }
        if (ended || writesRefused || fd < 0) {
            result.error = EBADF;
            return result;
        }
        writing = true;
    }
    iovec local[4];
    for (int i = 0; i < count; ++i)
        local[i] = pieces[i];
    int current = 0;
    // Bytes of the current piece that went out already.
    size_t currentDone = 0;
    // Some byte of the reply went out: stopping now leaves the kernel in the middle of it.
    bool begun = false;
    auto skipEmpty = [&] {
        while (current < count && local[current].iov_len == 0) {
            ++current;
            currentDone = 0;
        }
    };
    auto finish = [&](int error) {
        {
            std::lock_guard<std::mutex> state(stateLock);
            writing = false;
            if (error != 0) {
                result.error = error;
                result.piece = current;
                result.partial = currentDone > 0;
                // The stream can no longer be followed once part of a reply is in it, and a
                // kernel that took nothing for the whole limit is given up on all the same.
                result.cut = begun || error == EAGAIN;
                writesRefused = writesRefused || result.cut;
            }
        }
        writerLeft.notify_all();
        return result;
    };
    skipEmpty();
    while (current < count) {
        msghdr header{};
        header.msg_iov = local + current;
        header.msg_iovlen = static_cast<size_t>(count - current);
        const ssize_t sent = send(fd.load(), &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            // A signal can cut a write: go on where it stopped.
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return finish(errno);
            const auto now = std::chrono::steady_clock::now();
            if (!stalled) {
                stalled = true;
                deadline = now + limit;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            if (left <= 0)
                return finish(EAGAIN);
            // Readiness, an error or a shutdown from another thread all end the wait; the next
            // send tells which.
            pollfd entry{fd.load(), POLLOUT, 0};
            ::poll(&entry, 1, static_cast<int>(left));
            continue;
        }
        begun = begun || sent > 0;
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
    return finish(0);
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
    shutdown();
}
