#pragma once

// Reads a device's USB/IP stream: whole headers and payloads, through the shared read-ahead
// (net/ReadAheadReader.h), so that small requests cost one receive call for several of them,
// while large OUT data go straight to where the message wants them.

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include "net/ReadAheadReader.h"

class KernelStreamReader {
public:
    explicit KernelStreamReader(int fd) : receive{fd, lastError} {}

    // Bytes read into out; fewer than count when the stream ended (error() then tells why:
    // 0 for an orderly close).
    size_t read(void* out, size_t count) { return reader.read(out, count, receive); }

    // Reads and drops count bytes; fewer when the stream ended first.
    // Reads and drops count bytes; fewer when the stream ended first.
    size_t skip(size_t count) { return reader.skip(count, receive); }

    int error() const { return lastError; }

private:
    struct Receive {
        int fd;
        int& lastError;
        long operator()(void* to, size_t count, bool /*ahead*/) const
        {
            for (;;) {
                const ssize_t got = ::recv(fd, to, count, 0);
                if (got < 0 && errno == EINTR)
                    continue;
                lastError = got < 0 ? errno : 0;
                return got;
            }
        }
    };

    int lastError = 0;
    Receive receive;
    ReadAheadReader reader;
};
