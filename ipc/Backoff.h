#pragma once

// Waits for the other side of a control channel that is usually back within microseconds (it
// is closing one pipe end to open the next) but may be busy for longer: each wait twice the
// last, from a few dozen microseconds up to a few milliseconds, so a quick peer is met at
// once and a slow one costs no busy loop.

#include <algorithm>
#include <chrono>
#include <thread>

class Backoff {
public:
    using Duration = std::chrono::microseconds;

    explicit Backoff(Duration first = Duration(50), Duration longest = Duration(4000))
        : next(first), longest(longest)
    {
    }

    // Sleeps for the next wait and returns how long it was.
    Duration wait()
    {
        const Duration now = next;
        std::this_thread::sleep_for(now);
        next = std::min(next * 2, longest);
        return now;
    }

private:
    Duration next;
    Duration longest;
};
