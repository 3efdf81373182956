#include "driver/KernelLink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

KernelLink::~KernelLink()
{
    if (fd >= 0)
        ::close(fd);
}

void KernelLink::adopt(int socket)
{
    std::lock_guard<std::mutex> lock(writeLock);
    if (fd >= 0 || ended) {
        ::close(socket);
        return;
    }
    fd = socket;
}

int KernelLink::write(const iovec* pieces, int count)
{
    std::lock_guard<std::mutex> lock(writeLock);
    if (ended || fd < 0)
        return EBADF;
    iovec local[4];
    if (count > 4)
        return EINVAL;
    for (int i = 0; i < count; ++i)
        local[i] = pieces[i];
    msghdr header{};
    header.msg_iov = local;
    header.msg_iovlen = static_cast<size_t>(count);
    while (header.msg_iovlen > 0) {
        const ssize_t sent = ::sendmsg(fd.load(), &header, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A signal can cut a blocking write short: go on where it stopped.
        size_t done = static_cast<size_t>(sent);
        while (header.msg_iovlen > 0 && done >= header.msg_iov->iov_len) {
            done -= header.msg_iov->iov_len;
            ++header.msg_iov;
            --header.msg_iovlen;
        }
        if (header.msg_iovlen > 0) {
            header.msg_iov->iov_base = static_cast<uint8_t*>(header.msg_iov->iov_base) + done;
            header.msg_iov->iov_len -= done;
        }
    }
    return 0;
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
        std::lock_guard<std::mutex> lock(writeLock);
        ended = true;
    }
    shutdown();
    endedCondition.notify_all();
}

bool KernelLink::hasEnded()
{
    std::lock_guard<std::mutex> lock(writeLock);
    return ended;
}

bool KernelLink::waitEnded(int milliseconds)
{
    std::unique_lock<std::mutex> lock(writeLock);
    return endedCondition.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return ended; });
}
