#pragma once

// The client's end of one attached device's USB/IP socket, shared by the device's receive
// thread (which reads from it) and every thread that answers one of its requests. Writes take
// the link's own lock, so a reply is never interleaved with another and replies of different
// devices do not wait for each other. Once the link has ended it writes nothing. The
// descriptor is released only with the last reference to the link, so no writer or shutdown
// can ever reach another socket that was given the same number.
//
// A kernel that stops reading cannot hold a writer for ever: a write that finds the socket
// full has the write limit, counted once from that moment, to finish; one that has not fails
// with EAGAIN, however many bytes the kernel took meanwhile. A write that fails after any byte
// of its reply went out, whatever the error, has cut the stream in the middle of a reply; so
// has one whose limit passed. The link then refuses every later write, and whoever wrote ends
// the device. So a writer (a server connection's reader thread, on behalf of every device of
// that server) waits for one device at most the write limit per reply.
//
// Threads: adopt on the receive thread; write and shutdown on any thread; end on the receive
// thread when it stops reading. writeLock serialises writes only; stateLock guards ended and
// writesRefused, so nothing but another writer ever waits for a writer that blocks in the
// socket while holding writeLock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

class KernelLink {
public:
    // How long a write may take from the moment it first finds the socket full.
    static constexpr std::chrono::milliseconds kDefaultWriteLimit{10000};

    // The send of every write: the system's sendmsg, or a test's stand-in for a kernel that
    // fails in ways a test socket cannot.
    using Send = std::function<ssize_t(int socket, const msghdr* message, int flags)>;

    KernelLink() = default;
    ~KernelLink();
    KernelLink(const KernelLink&) = delete;
    KernelLink& operator=(const KernelLink&) = delete;

    // The outcome of one write: error 0 when every byte went out, else the errno of the
    // failure (EBADF once the link has ended or refuses writes, EAGAIN when the write limit
    // passed), the piece it failed in and whether some of that piece went out. cut: the link
    // refuses every later write from now on (some of this reply went out, or its limit passed).
    struct WriteResult {
        int error = 0;
        int piece = 0;
        bool partial = false;
        bool cut = false;
    };

    // The receive thread hands over the accepted socket once it knows which device it is,
    // with the write limit. Refused (the socket closed) once the link has ended.
    void adopt(int fd, std::chrono::milliseconds writeLimit = kDefaultWriteLimit);
    // Writes every byte of the pieces (at most 4) through send under the link's lock. Short
    // writes are resumed; a write that stops part way, or whose limit passes, refuses every
    // later one.
    WriteResult write(const iovec* pieces, int count, const Send& send);
    // Shuts the socket down: the reader and any blocked writer return. Any thread.
    void shutdown();
    // The receive thread's last step: no more writes, the socket shut down.
    void end();

private:
    std::mutex writeLock;
    // Set once by adopt; closed by the destructor.
    std::atomic<int> fd{-1};
    // Set by adopt, before fd; read by writers.
    std::chrono::milliseconds limit{kDefaultWriteLimit};
    std::mutex stateLock;
    bool ended = false;
    bool writesRefused = false;
};
