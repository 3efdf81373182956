#pragma once

// What a transport's framing reads of the connection that owns it. A Connection is one; tests
// use a plain instance. Every flag is written by one thread and read by others.

#include <atomic>
#include <cstdint>
#include <ctime>

struct ConnectionFlags {
    uint16_t connectionId = 0;
    // Asks the reader to end; the transport's receive loop polls it between reads.
    std::atomic<bool> readerStop{false};
    // Set by each side's thread as its last action. Once one side has finished, the other
    // side's failures are no longer reported: one broken connection gives one log line.
    std::atomic<bool> readerFinished{false};
    std::atomic<bool> writerFinished{false};
    // Connecting failed, or a message was too big to send.
    std::atomic<bool> error{false};
    // Set by the connection's shutdown before it closes the transport: a read or write that
    // fails from then on was ended by this client, and the shutdown says why.
    std::atomic<bool> closedHere{false};
    // When the last write to the peer moved bytes (steady clock, milliseconds); written by the
    // writer thread, read by the keep-alive (on the upkeep thread) to tell a server that reads
    // nothing.
    std::atomic<int64_t> lastWriteProgressMs{0};

    // The monotonic clock in milliseconds. Coarse (one scheduler tick behind at most) is plenty
    // for timeouts of seconds, and it never leaves the vDSO: on a machine whose clock source
    // the vDSO cannot read (many virtual machines), the precise clock is a system call, and
    // this is read on every write of every USB transfer.
    static int64_t steadyMs()
    {
        timespec now;
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
    }
    void noteWriteProgress() { lastWriteProgressMs.store(steadyMs()); }
};
