/*
 * Keeps scheduled posts in a multimap ordered by deadline and runs them on one timer thread, which
 * is started by the first schedule call. schedule adds an entry under lock and wakes the thread.
 * The thread sleeps until the earliest deadline, moves out every post that is due, and runs them
 * with the lock released. stop sets stopping, drops the entries and their keys, and joins the
 * thread; any schedule call after that returns kStopped.
 */
#include "app/use/DelayedEvents.h"

#include <vector>

#include "app/ThreadStart.h"

DelayedEvents::~DelayedEvents()
{
    stop();
}

DelayedEvents::Outcome DelayedEvents::schedule(std::chrono::milliseconds delay, Post post, uint64_t key)
{
    std::unique_lock<std::mutex> guard(lock);
    if (stopping)
        return Outcome::kStopped;
    if (key != 0 && waitingKeys.count(key) != 0)
        return Outcome::kKeyWaiting;
    if (entries.size() >= kMaxEntries)
        return Outcome::kFull;
    wxString why;
    // The thread is started lazily under the lock, so two racing calls cannot both start it; the
    // lock is dropped before logging a failure.
    if (!timer.joinable() && !startThread(timer, why, &DelayedEvents::timerThreadRoutine, this)) {
        guard.unlock();
        noThreadLines.log(wxLOG_Error, "No thread for delayed events: %s", why);
        return Outcome::kNoThread;
    }
    if (key != 0)
        waitingKeys.insert(key);
    // A multimap puts an entry after others with the same deadline, so posts scheduled for the
    // same instant run in the order they were scheduled.
    entries.emplace(std::chrono::steady_clock::now() + delay, Entry{std::move(post), key});
    wake.notify_one();
    return Outcome::kScheduled;
}

void DelayedEvents::stop()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        entries.clear();
        waitingKeys.clear();
        wake.notify_all();
    }
    if (timer.joinable())
        timer.join();
}

size_t DelayedEvents::waiting()
{
    std::lock_guard<std::mutex> guard(lock);
    return entries.size();
}

void DelayedEvents::timerThreadRoutine()
{
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        if (entries.empty()) {
            wake.wait(guard);
            continue;
        }
        auto next = entries.begin()->first;
        if (std::chrono::steady_clock::now() < next) {
            // The wait may end early, through a spurious wakeup or a newly added earlier entry, so
            // the loop checks the head again rather than assuming it is due.
            wake.wait_until(guard, next);
            continue;
        }
        std::vector<Post> due;
        auto now = std::chrono::steady_clock::now();
        while (!entries.empty() && entries.begin()->first <= now) {
            due.push_back(std::move(entries.begin()->second.post));
            // Erasing key 0 does nothing because schedule never inserts it.
            waitingKeys.erase(entries.begin()->second.key);
            entries.erase(entries.begin());
        }
        // Posts run unlocked, so a post may call schedule or waiting without deadlock; stop blocks
        // in join until the current batch is done.
        guard.unlock();
        for (Post& post : due)
            post();
        guard.lock();
    }
}
