#pragma once

// Whole pieces out of a byte stream, with bytes received ahead of what was asked for: small
// messages then cost one receive call for several of them, while large pieces go straight to
// where they belong. Serves the server's socket (Transport::recvExactly) and the kernel's
// (KernelStreamReader); each read is given the stream's receive call.
//
// The read-ahead costs nothing until a small piece is read, starts small and doubles only
// while receives fill it, so a stream that carries little (an idle server, a quiet device)
// keeps a few KiB; its bytes are never zero-filled, since every byte taken from it was
// received first.
//
// One thread at a time (the stream's reader).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

class ReadAheadReader {
public:
    static constexpr size_t kFirstSize = 4 * 1024;
    static constexpr size_t kLargestSize = 64 * 1024;
    // Pieces at least this long skip the read-ahead.
    static constexpr size_t kDirectFrom = kLargestSize / 2;

    // receive(into, length, ahead) -> long: bytes received (1 to length), 0 at the end of the
    // stream, negative on failure (the stream's own error is left where the receive put it).
    // ahead tells that the bytes go into the read-ahead, where whatever has arrived will do;
    // otherwise they go to the caller, who wants all of them.
    //
    // Returns the bytes placed in out: count, or fewer when a receive returned 0 or less,
    // whose result lastResult() then holds.
    template <class Receive>
    size_t read(void* out, size_t count, Receive&& receive)
    {
        auto* to = static_cast<uint8_t*>(out);
        size_t done = takeBuffered(to, count);
        while (done < count) {
            const size_t left = count - done;
            if (left >= kDirectFrom || !readyToFill()) {
                const long got = receive(to + done, left, false);
                if (got <= 0)
                    return ended(done, got);
                done += std::min(static_cast<size_t>(got), left);
                continue;
            }
            const long got = receive(buffer.get(), capacity, true);
            if (got <= 0)
                return ended(done, got);
            begin = 0;
            end = std::min(static_cast<size_t>(got), capacity);
            filled = end == capacity;
            done += takeBuffered(to + done, left);
        }
        return done;
    }

    // Reads and drops count bytes; the number dropped, fewer when the stream ended first.
    template <class Receive>
    size_t skip(size_t count, Receive&& receive)
    {
        size_t done = takeBuffered(nullptr, count);
        uint8_t scratch[4096];
        while (done < count) {
            const size_t piece = std::min(count - done, sizeof scratch);
            const size_t got = read(scratch, piece, receive);
            done += got;
            if (got != piece)
                break;
        }
        return done;
    }

    // The result of the receive that ended the last short read.
    long lastResult() const { return last; }
    // Bytes received and not yet read.
    size_t buffered() const { return end - begin; }
    size_t bufferSize() const { return capacity; }
    // Gives the memory back; buffered bytes are lost.
    void release()
    {
        buffer.reset();
        capacity = begin = end = 0;
        filled = false;
    }

private:
    // Moves buffered bytes to to (or drops them when to is null); how many.
    size_t takeBuffered(uint8_t* to, size_t count)
    {
        const size_t n = std::min(end - begin, count);
        if (to && n > 0)
            std::memcpy(to, buffer.get() + begin, n);
        begin += n;
        return n;
    }

    // Called with the read-ahead empty: makes it, or a larger one after a receive filled it.
    // False when no memory can be had; the piece is then received directly.
    bool readyToFill()
    {
        if (buffer && !(filled && capacity < kLargestSize))
            return true;
        const size_t size = buffer ? capacity * 2 : kFirstSize;
        std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[size]);
        if (!grown)
            return static_cast<bool>(buffer);
        buffer = std::move(grown);
        capacity = size;
        filled = false;
        return true;
    }

    size_t ended(size_t done, long result)
    {
        last = result;
        return done;
    }

    std::unique_ptr<uint8_t[]> buffer;
    size_t capacity = 0;
    size_t begin = 0;
    size_t end = 0;
    // The last receive filled the read-ahead: more was waiting, so the next one is larger.
    bool filled = false;
    long last = 0;
};
