#pragma once

// The client's end of one attached device's USB/IP socket, shared by the device's receive
// thread (which reads from it) and every thread that answers one of its requests. Writers take
// turns on the link, so a reply is never interleaved with another and replies of different
// devices do not wait for each other. Once the link has ended it writes nothing. The
// descriptor is released only with the last reference to the link, so no writer or shutdown
// can ever reach another socket that was given the same number.
//
// Writers are served in the order they asked: each takes a ticket, and the socket goes to
// the holder of the next one. A writer that has just finished and asks again queues behind
// those already waiting, so a busy writer cannot keep another from its turn; a writer waits
// only for those that asked before it.
//
// A kernel that stops reading cannot hold a writer for ever: a write has the write limit,
// counted once from the first moment it has to wait (for the writers ahead of it, for room in
// the socket, or for memory the system could not give: ENOBUFS or ENOMEM, which may pass and
// are tried again), to finish; one that has not fails, however many bytes the kernel took
// meanwhile. Up to three threads write one device's socket (the server connection's reader,
// the device's receive thread, the transmit thread), and the wait behind the others counts, so
// each writer (the reader on behalf of every device of its server among them) waits for one
// device at most the write limit per reply.
//
// Any failed write cuts the link, and the link then refuses every later write: whoever wrote
// ends the device. A reply that stopped part way has left the kernel in the middle of it, and
// one that never went out leaves a request that the kernel waits for and that nothing else
// will answer (its unlink finds no request either); only a detach makes the kernel give such
// requests back. A link that has ended (its device is gone) fails writes with EBADF and is not
// cut again.
//
// Threads: adopt on the receive thread; write and shutdown on any thread; end on the receive
// thread when it stops reading. stateLock guards the tickets, ended and writesRefused and is
// never held across a send, so nothing but another writer ever waits for a writer that waits
// for the socket.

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
    // failure (EBADF once the link has ended or refuses writes; EAGAIN when the limit passed
    // while waiting for a turn or for room; ENOBUFS or ENOMEM when the limit passed while the
    // system kept refusing memory), the piece it failed in and whether some of that piece went
    // out. begun: some byte of the reply went out. limitPassed: the failure is the limit
    // passing. cut: this write cut the link, which refuses every later write from now on.
    struct WriteResult {
        int error = 0;
        int piece = 0;
        bool partial = false;
        bool begun = false;
        bool limitPassed = false;
        bool cut = false;
    };

    // The receive thread hands over the accepted socket once it knows which device it is,
    // with the write limit. Refused (the socket closed) once the link has ended.
    void adopt(int fd, std::chrono::milliseconds writeLimit = kDefaultWriteLimit);
    // Writes every byte of the pieces (at most 4) through send, in the link's turn. Short
    // writes are resumed, and ENOBUFS or ENOMEM tried again, within the limit; any failure
    // refuses every later write.
    WriteResult write(const iovec* pieces, int count, const Send& send);
    // Writers that hold the socket or wait for their turn now; for diagnostics and tests.
    size_t writersInLine();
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
    // Signalled when a writer leaves the socket to the next, and when the link is cut or ends.
    std::condition_variable writerLeft;
    // The ticket the next writer to ask takes, and the one whose writer has the socket.
    uint64_t nextTicket = 0;
    uint64_t serving = 0;
    bool ended = false;
    bool writesRefused = false;
};
