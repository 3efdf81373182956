#pragma once

// The client's end of one attached device's USB/IP socket, shared by the device's receive
// thread (which reads from it) and every thread that answers one of its requests. Writers take
// turns on the link, so a reply is never interleaved with another and replies of different
// devices do not wait for each other. Once the link has ended it writes nothing. The
// descriptor is released only with the last reference to the link, so no writer or shutdown
// can ever reach another socket that was given the same number.
//
// A kernel that stops reading cannot hold a writer for ever: a write has the write limit,
// counted once from the first moment it has to wait (for the writer ahead of it, or for room
// in the socket), to finish; one that has not fails with EAGAIN, however many bytes the kernel
// took meanwhile. Up to three threads write one device's socket (the server connection's
// reader, the device's receive thread, the transmit thread), and the wait behind the others
// counts, so each writer (the reader on behalf of every device of its server among them)
// waits for one device at most the write limit per reply. A write that fails after any byte
// of its reply went out, whatever the error, has cut the stream in the middle of a reply; so
// has one whose limit passed. The link then refuses every later write, and whoever wrote ends
// the device.
//
// Threads: adopt on the receive thread; write and shutdown on any thread; end on the receive
// thread when it stops reading. stateLock guards writing, ended and writesRefused and is never
// held across a send, so nothing but another writer ever waits for a writer that waits for
// the socket.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

class KernelLink {
public:
    // How long a write may take from the moment it first has to wait.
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
    // Writes every byte of the pieces (at most 4) through send, in the link's turn. Short
    // writes are resumed; a write that stops part way, or whose limit passes, refuses every
    // later one.
    WriteResult write(const iovec* pieces, int count, const Send& send);
    // Shuts the socket down: the reader and any writer waiting for room return. Any thread.
    void shutdown();
    // The receive thread's last step: no more writes, the socket shut down.
    void end();

private:
    // Set once by adopt; closed by the destructor.
    std::atomic<int> fd{-1};
    // Set by adopt, before fd; read by writers.
    std::chrono::milliseconds limit{kDefaultWriteLimit};
    std::mutex stateLock;
    // Signalled when a writer leaves the socket to the next.
    std::condition_variable writerLeft;
    bool writing = false;
    bool ended = false;
    bool writesRefused = false;
};
