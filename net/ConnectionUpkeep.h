#pragma once

// One thread for the small timed work of every connection: starting a connection's first
// thread and its shutdown thread (making a thread costs the main thread more than all else a
// new connection needs), its pings and the judgement of its silence, and the retry of a start
// the system refused. Jobs are short: they post events, queue messages and make threads, and
// never wait for anything that waits for the upkeep. They run one at a time, in the order
// they fall due.
//
// The thread runs while at least one owner is attached; the last detach ends and joins it, so
// a process without connections has none.
//
// Threads: attach, detach, schedule and cancel on any thread; jobs on the upkeep thread.
// lock guards every field below it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <wx/string.h>

class ConnectionUpkeep {
public:
    using Millis = std::chrono::milliseconds;
    // What a job returns: how long until it runs again, or kDone.
    static constexpr Millis kDone{-1};
    using Job = std::function<Millis()>;

    // The one upkeep of the process.
    static ConnectionUpkeep& shared();

    ConnectionUpkeep() = default;
    ~ConnectionUpkeep();
    ConnectionUpkeep(const ConnectionUpkeep&) = delete;
    ConnectionUpkeep& operator=(const ConnectionUpkeep&) = delete;

    // An owner of jobs comes and goes. An owner cancels its jobs before it detaches.
    void attach();
    void detach();
    // Runs job on the upkeep thread after delay, and again after each run that asks for it,
    // until it returns kDone or owner's jobs are cancelled. False when no upkeep thread can be
    // made, with the reason in why; the job is then dropped.
    bool schedule(const void* owner, Millis delay, Job job, wxString& why);
    // Drops owner's jobs. Once it returns none of them runs any more: one that is running is
    // waited for, unless it is the caller.
    void cancel(const void* owner);

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        const void* owner;
        Clock::time_point due;
        Job job;
    };

    void run(uint64_t myGeneration);

    std::mutex lock;
    std::condition_variable wake;
    // Signalled whenever a job has run.
    std::condition_variable jobDone;
    std::vector<Entry> entries;
    const void* runningOwner = nullptr;
    // The running job's owner cancelled it: it is not scheduled again.
    bool runningCancelled = false;
    unsigned owners = 0;
    std::thread worker;
    // Changed when a worker is to end; a worker runs only while it sees its own.
    uint64_t generation = 0;
};
