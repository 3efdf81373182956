#pragma once

// Posts events after a delay from one timer thread: the delayed use of a device (auto-use
// delay, retry after a failed bind, the return of a device taken from this client) and the
// second half of a port power cycle. A server that announces a device again and again must
// not start a thread, or a queued use, per announcement: an entry scheduled with a key is not
// scheduled again while one with that key waits.
//
// Threads: schedule may be called on any thread; the timer thread runs the posts. lock guards
// entries, waitingKeys and stopping.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/RateLimitedLog.h"

class DelayedEvents {
public:
    using Post = std::function<void()>;
    // Entries that may wait at once.
    static constexpr size_t kMaxEntries = 65536;

    DelayedEvents() = default;
    ~DelayedEvents();
    DelayedEvents(const DelayedEvents&) = delete;
    DelayedEvents& operator=(const DelayedEvents&) = delete;

    enum class Outcome {
        kScheduled,
        // An entry with the same key waits already; it stands for this one.
        kKeyWaiting,
        // kMaxEntries wait.
        kFull,
        kStopped,
        // The system made no timer thread (logged); the entry is dropped.
        kNoThread,
    };

    // Runs post on the timer thread once delay has passed. key 0 never matches; any other key
    // is refused while an entry with the same key waits.
    Outcome schedule(std::chrono::milliseconds delay, Post post, uint64_t key = 0);

    // Drops every waiting entry and joins the timer thread. Idempotent.
    void stop();

    size_t waiting();

private:
    struct Entry {
        Post post;
        uint64_t key;
    };

    void timerThreadRoutine();

    std::mutex lock;
    std::condition_variable wake;
    std::multimap<std::chrono::steady_clock::time_point, Entry> entries;
    std::set<uint64_t> waitingKeys;
    bool stopping = false;
    std::thread timer;
    // A refused timer thread is met by whatever the peers make us schedule.
    RateLimitedLog noThreadLines;
};
