#pragma once

// The lock that orders a connection's connect, session start, hello handling and shutdown.
// Unlike a plain mutex, a waiter may give up: the connect and reader threads stop waiting
// once the shutdown has begun, because the shutdown holds this lock while it joins them.
//
// Threads: any. gateLock guards busy; the waits sleep on gateCondition, which both release
// and wakeWaiters signal.

#include <atomic>
#include <condition_variable>
#include <mutex>

class TransportGate {
public:
    void lock()
    {
        std::unique_lock<std::mutex> guard(gateLock);
        gateCondition.wait(guard, [&] { return !busy; });
        busy = true;
    }

    // Takes the lock, or gives up and returns false once giveUp reads true.
    bool lockUnless(const std::atomic<bool>& giveUp)
    {
        std::unique_lock<std::mutex> guard(gateLock);
        gateCondition.wait(guard, [&] { return !busy || giveUp.load(); });
        if (busy)
            return false;
        busy = true;
        return true;
    }

    void unlock()
    {
        {
            std::lock_guard<std::mutex> guard(gateLock);
            busy = false;
        }
        gateCondition.notify_all();
    }

    // After giveUp was set: lets waiting lockUnless calls see it.
    void wakeWaiters()
    {
        {
            std::lock_guard<std::mutex> guard(gateLock);
        }
        gateCondition.notify_all();
    }

private:
    std::mutex gateLock;
    std::condition_variable gateCondition;
    bool busy = false;
};
