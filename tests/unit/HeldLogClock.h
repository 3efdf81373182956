#pragma once

// Holds the clock every rate limiter reads at one instant while it exists; only advance()
// moves it. A test that counts the lines a limiter lets through then gets the same count
// however long a busy machine takes to run it.

#include <atomic>
#include <chrono>

#include "app/RateLimitedLog.h"

class HeldLogClock {
public:
    using Clock = RateLimitedLog::Clock;

    HeldLogClock()
    {
        ticks().store(Clock::now().time_since_epoch().count());
        RateLimitedLog::setClockForTests(read);
    }
    ~HeldLogClock() { RateLimitedLog::setClockForTests(nullptr); }
    HeldLogClock(const HeldLogClock&) = delete;
    HeldLogClock& operator=(const HeldLogClock&) = delete;

    static void advance(Clock::duration by) { ticks() += by.count(); }

private:
    // Read by limiters on other threads while the test advances it.
    static std::atomic<Clock::rep>& ticks()
    {
        static std::atomic<Clock::rep> held{0};
        return held;
    }
    static Clock::time_point read() { return Clock::time_point(Clock::duration(ticks().load())); }
};
