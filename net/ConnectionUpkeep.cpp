/*
 * Runs every owner's timed jobs on one worker thread, which schedule starts on demand and the last
 * detach or the destructor ends and joins. Entries hold an owner, a due time and a job. The worker
 * runs the earliest due entry with the lock released and pushes it back unless the job returned
 * kDone, was cancelled while running, or the generation changed. Cancel removes an owner's entries
 * and waits on jobDone for its running job.
 */
#include "net/ConnectionUpkeep.h"

#include <algorithm>

#include "app/ThreadStart.h"

ConnectionUpkeep& ConnectionUpkeep::shared()
{
    // Never destroyed: connections may still detach while static objects are destroyed.
    static ConnectionUpkeep* upkeep = new ConnectionUpkeep;
    return *upkeep;
}

ConnectionUpkeep::~ConnectionUpkeep()
{
    std::thread ending;
    {
        std::lock_guard<std::mutex> guard(lock);
        // A new generation ends the worker's loop at its next check; the cleared entries keep
        // anything further from running.
        ++generation;
        entries.clear();
        ending = std::move(worker);
    }
    wake.notify_all();
    if (ending.joinable())
        ending.join();
}

void ConnectionUpkeep::attach()
{
    std::lock_guard<std::mutex> guard(lock);
    ++owners;
}

void ConnectionUpkeep::detach()
{
    std::thread ending;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (owners > 0)
            --owners;
        // Other owners keep the worker alive. A detach with no owners left and no worker has
        // nothing to end.
        if (owners > 0 || !worker.joinable())
            return;
        ++generation;
        ending = std::move(worker);
    }
    wake.notify_all();
    // A job never detaches, but should one ever, it must not join its own thread.
    if (ending.get_id() == std::this_thread::get_id())
        ending.detach();
    else
        ending.join();
}

bool ConnectionUpkeep::schedule(const void* owner, Millis delay, Job job, wxString& why)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // The worker is made on demand and is handed the current generation. If it cannot be made,
        // the job is not stored.
        if (!worker.joinable() && !startThread(worker, why, &ConnectionUpkeep::run, this, generation))
            return false;
        entries.push_back({owner, Clock::now() + delay, std::move(job)});
    }
    wake.notify_all();
    return true;
}

void ConnectionUpkeep::cancel(const void* owner)
{
    std::unique_lock<std::mutex> guard(lock);
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.owner == owner; }),
                  entries.end());
    if (runningOwner != owner)
        return;
    runningCancelled = true;
    if (worker.get_id() == std::this_thread::get_id())
        return;
    // Waits until run clears runningOwner after the job returns; runningCancelled has already kept
    // that job from being pushed back.
    jobDone.wait(guard, [&] { return runningOwner != owner; });
}

void ConnectionUpkeep::run(uint64_t myGeneration)
{
    std::unique_lock<std::mutex> guard(lock);
    while (generation == myGeneration) {
        if (entries.empty()) {
            // Woken by schedule or by a generation change.
            wake.wait(guard);
            continue;
        }
        auto next = std::min_element(entries.begin(), entries.end(),
                                     [](const Entry& a, const Entry& b) { return a.due < b.due; });
        if (next->due > Clock::now()) {
            // A copy: the entries may move while the lock is released.
            const Clock::time_point due = next->due;
            wake.wait_until(guard, due);
            continue;
        }
        Entry entry = std::move(*next);
        entries.erase(next);
        runningOwner = entry.owner;
        runningCancelled = false;
        // Unlocked so that a job can call schedule or cancel, which take the same lock.
        guard.unlock();
        const Millis again = entry.job();
        guard.lock();
        // For example, keepAlive returning pingInterval seconds is due again that long after it
        // finished; kDone (-1 ms) drops the entry.
        if (again != kDone && !runningCancelled && generation == myGeneration) {
            entry.due = Clock::now() + again;
            entries.push_back(std::move(entry));
        }
        runningOwner = nullptr;
        jobDone.notify_all();
    }
}
