#pragma once

// Reads a device's USB/IP stream: whole headers and payloads, through a buffer so that small
// requests cost one receive call for several of them, while large OUT data go straight to
// where the message wants them.

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

class KernelStreamReader {
public:
    explicit KernelStreamReader(int fd) : fd(fd), buffer(new uint8_t[kBufferSize]) {}

    // Bytes read into out; fewer than count when the stream ended (error() then tells why:
    // 0 for an orderly close).
    size_t read(void* out, size_t count)
    {
        auto* to = static_cast<uint8_t*>(out);
        size_t done = takeBuffered(to, count);
        while (done < count) {
            const size_t left = count - done;
            // Large pieces skip the buffer.
            if (left >= kBufferSize / 2) {
                const ssize_t got = receive(to + done, left);
                if (got <= 0)
                    return done;
                done += static_cast<size_t>(got);
                continue;
            }
            const ssize_t got = receive(buffer.get(), kBufferSize);
            if (got <= 0)
                return done;
            begin = 0;
            end = static_cast<size_t>(got);
            done += takeBuffered(to + done, left);
        }
        return done;
    }

    // Reads and drops count bytes; fewer when the stream ended first.
    size_t skip(size_t count)
    {
        uint8_t scratch[4096];
        size_t done = 0;
        while (done < count) {
            const size_t piece = count - done < sizeof scratch ? count - done : sizeof scratch;
            const size_t got = read(scratch, piece);
            done += got;
            if (got != piece)
                break;
        }
        return done;
    }

    int error() const { return lastError; }

private:
    static constexpr size_t kBufferSize = 64 * 1024;

    size_t takeBuffered(uint8_t* to, size_t count)
    {
        const size_t n = end - begin < count ? end - begin : count;
        std::memcpy(to, buffer.get() + begin, n);
        begin += n;
        return n;
    }

    ssize_t receive(uint8_t* to, size_t count)
    {
        for (;;) {
            const ssize_t got = ::recv(fd, to, count, 0);
            if (got < 0 && errno == EINTR)
                continue;
            lastError = got < 0 ? errno : 0;
            return got;
        }
    }

    int fd;
    std::unique_ptr<uint8_t[]> buffer;
    size_t begin = 0;
    size_t end = 0;
    int lastError = 0;
};
