#pragma once

// What a transport's framing reads of the connection that owns it. A Connection is one; tests
// use a plain instance. Every flag is written by one thread and read by others.

#include <atomic>
#include <cstdint>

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
};
