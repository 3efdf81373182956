// The one thread that starts connections' threads and keeps them alive: jobs run in the order
// they fall due and again when they ask, and once an owner's jobs are cancelled none of them
// runs, not even one that was running when the cancel came.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "net/ConnectionUpkeep.h"

namespace {

using Millis = ConnectionUpkeep::Millis;

// What the jobs did, and a wait for it with a generous bound.
struct Journal {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> entries;

    void add(const std::string& entry)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            entries.push_back(entry);
        }
        changed.notify_all();
    }
    bool waitForCount(size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(kPatienceMs), [&] { return entries.size() >= count; });
    }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> guard(lock);
        return entries;
    }
};

// The upkeep with its thread running. Declared after all its jobs touch: its end joins the
// thread, which may still be in a job or just past one (a Journal's notify).
struct Owned {
    ConnectionUpkeep upkeep;
    Owned() { upkeep.attach(); }
    ~Owned() { upkeep.detach(); }
    void schedule(const void* owner, Millis delay, ConnectionUpkeep::Job job)
    {
        wxString why;
        ASSERT_TRUE(upkeep.schedule(owner, delay, std::move(job), why)) << why;
    }
};

pid_t threadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Whether a thread of this process is blocked in the kernel (state S), as on a futex.
bool threadAsleep(pid_t thread)
{
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold anything, the state follows its closing one.
    const size_t nameEnd = stat.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < stat.size() && stat[nameEnd + 2] == 'S';
}

} // namespace

TEST(ConnectionUpkeep, JobsRunInTheOrderTheyFallDueAndAgainWhileTheyAsk)
{
    Journal journal;
    int rounds = 0;
    Owned owned;
    int owner = 0;
    // Scheduled first, due last: a whole second after the others, which take microseconds, so
    // that no pause a busy machine gives either thread can put it before them.
    owned.schedule(&owner, Millis(1000), [&] {
        journal.add("late");
        return ConnectionUpkeep::kDone;
    });
    owned.schedule(&owner, Millis(0), [&] {
        journal.add("repeating " + std::to_string(++rounds));
        return rounds < 3 ? Millis(0) : ConnectionUpkeep::kDone;
    });
    ASSERT_TRUE(journal.waitForCount(4));
    EXPECT_EQ(journal.taken(), (std::vector<std::string>{"repeating 1", "repeating 2", "repeating 3", "late"}));
}

TEST(ConnectionUpkeep, CancelDropsTheOwnersJobsAndLeavesOthers)
{
    Journal journal;
    std::atomic<int> cancelledRuns{0};
    Owned owned;
    int mine = 0;
    int theirs = 0;
    owned.schedule(&mine, Millis(100), [&] {
        ++cancelledRuns;
        return ConnectionUpkeep::kDone;
    });
    owned.upkeep.cancel(&mine);
    // Due after the cancelled one: once it has run, the cancelled one would have too.
    owned.schedule(&theirs, Millis(300), [&] {
        journal.add("theirs");
        return ConnectionUpkeep::kDone;
    });
    ASSERT_TRUE(journal.waitForCount(1));
    EXPECT_EQ(cancelledRuns.load(), 0);
}

// The keep-alive of a connection being shut down may be running at that moment: the cancel
// returns only after it ended. The job holds until it sees the cancelling thread asleep: the
// one place cancel sleeps is its wait for the running job, so a cancel that does not wait
// returns while the job still holds, and never sleeps on the way.
TEST(ConnectionUpkeep, ACancelWaitsForTheRunningJob)
{
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    std::atomic<pid_t> canceller{0};
    std::atomic<bool> cancelReturned{false};
    std::atomic<bool> finished{false};
    Owned owned;
    int owner = 0;
    owned.schedule(&owner, Millis(0), [&] {
        {
            std::lock_guard<std::mutex> guard(lock);
            started = true;
        }
        changed.notify_all();
        bool waiting = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (!cancelReturned && !waiting && std::chrono::steady_clock::now() < deadline) {
            waiting = canceller != 0 && threadAsleep(canceller);
            if (!waiting)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(waiting || cancelReturned) << "the cancelling thread never waited inside cancel";
        finished = true;
        return ConnectionUpkeep::kDone;
    });
    std::thread cancelling([&] {
        {
            std::unique_lock<std::mutex> guard(lock);
            ASSERT_TRUE(changed.wait_for(guard, std::chrono::milliseconds(kPatienceMs), [&] { return started; }));
        }
        canceller = threadId();
        owned.upkeep.cancel(&owner);
        // Read before the job may learn of the return: it ends as soon as it does.
        const bool jobEnded = finished;
        cancelReturned = true;
        EXPECT_TRUE(jobEnded) << "cancel returned while its owner's job was still running";
    });
    cancelling.join();
}

// A job whose owner is cancelled while it runs is not scheduled again, whatever it asks.
TEST(ConnectionUpkeep, AJobCancelledWhileRunningDoesNotRunAgain)
{
    Journal journal;
    Owned owned;
    int owner = 0;
    owned.schedule(&owner, Millis(0), [&] {
        owned.upkeep.cancel(&owner);
        journal.add("cancelled itself");
        return Millis(0);
    });
    int other = 0;
    owned.schedule(&other, Millis(100), [&] {
        journal.add("other");
        return ConnectionUpkeep::kDone;
    });
    ASSERT_TRUE(journal.waitForCount(2));
    EXPECT_EQ(journal.taken(), (std::vector<std::string>{"cancelled itself", "other"}));
}

// The last owner gone, the thread ends; the next job starts a new one.
TEST(ConnectionUpkeep, TheThreadEndsWithTheLastOwnerAndComesBackForTheNext)
{
    ConnectionUpkeep upkeep;
    for (int round = 0; round < 3; ++round) {
        upkeep.attach();
        Journal journal;
        wxString why;
        ASSERT_TRUE(upkeep.schedule(&journal, Millis(0), [&] {
            journal.add("ran");
            return ConnectionUpkeep::kDone;
        }, why));
        ASSERT_TRUE(journal.waitForCount(1));
        upkeep.detach();
    }
}
