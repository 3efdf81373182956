#pragma once

// Whole reads and writes on a blocking stream socket, for the test peers. False when the
// other side closed or the socket failed; a signal (a fuzzer's timer) is not a failure.

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace peer {

inline bool readAll(int fd, uint8_t* to, size_t count)
{
    while (count > 0) {
        const ssize_t got = ::recv(fd, to, count, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        to += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

inline bool writeAll(int fd, const uint8_t* from, size_t count)
{
    while (count > 0) {
        const ssize_t sent = ::send(fd, from, count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        from += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

} // namespace peer
