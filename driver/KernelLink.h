#pragma once

// The client's end of one attached device's USB/IP socket, shared by the device's receive
// thread (which owns it and reads from it) and every thread that answers one of its requests.
// Writes take the link's own lock, so a reply is never interleaved with another and replies of
// different devices do not wait for each other. Once the link has ended it writes nothing. The
// descriptor is released only with the last reference to the link, so no writer or shutdown
// can ever reach another socket that was given the same number.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <sys/uio.h>

class KernelLink {
public:
    KernelLink(uint32_t address, uint16_t connectionId, uint8_t localAddress)
        : address(address), connectionId(connectionId), localAddress(localAddress)
    {
    }
    ~KernelLink();
    KernelLink(const KernelLink&) = delete;
    KernelLink& operator=(const KernelLink&) = delete;

    // The receive thread hands over the accepted socket once it knows which link it is.
    void adopt(int fd);
    // Writes every byte of the pieces under the link's lock. 0 when all went out, else the
    // errno of the failure (EBADF once the link has ended).
    int write(const iovec* pieces, int count);
    // Shuts the socket down: the reader and any blocked writer return. Any thread.
    void shutdown();
    // The receive thread's last step: no more writes, the socket shut down, waiters told.
    void end();
    bool hasEnded();
    // Waits until end() ran or the time passed; true when it ended.
    bool waitEnded(int milliseconds);

    const uint32_t address;
    const uint16_t connectionId;
    const uint8_t localAddress;
    // A detach was asked for, so the socket's end is expected.
    std::atomic<bool> detachRequested{false};

private:
    std::mutex writeLock;
    // Set once by adopt; closed by the destructor.
    std::atomic<int> fd{-1};
    bool ended = false;
    std::condition_variable endedCondition;
};
