// SIGTERM and the application objects of one process: only the one watching hears it, and
// when none can hear it the signal ends the process.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>

#include "OwnProcess.h"
#include "PostedEvents.h"
#include "TestSupport.h"
#include "app/LocalApplication.h"
#include "app/TerminationSignal.h"

namespace {

// Runs the main thread's queued calls until heard reaches want or the patience ends.
bool dispatchUntil(const int& heard, int want)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (heard < want && std::chrono::steady_clock::now() < deadline) {
        wxTheApp->ProcessPendingEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return heard >= want;
}

// A watch that ends with its scope, whatever fails inside: one left behind would call into
// the frame of a test that has returned.
class Watching {
public:
    Watching(const void* owner, std::function<void()> onSignal) : owner(owner)
    {
        started = TerminationSignal::watch(wxTheApp, owner, std::move(onSignal), why);
    }
    ~Watching() { TerminationSignal::forget(owner); }
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;

    bool started = false;
    wxString why;

private:
    const void* const owner;
};

// Applications come one after another (tests, the control fuzz target): a signal goes to the
// one watching when it is handled, never to one that has gone, and one signal is heard once.
TEST(TerminationSignal, OnlyTheApplicationWatchingNowHearsIt)
{
    int first = 0;
    int second = 0;
    {
        Watching watching(&first, [&] { ++first; });
        ASSERT_TRUE(watching.started) << watching.why;
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        ASSERT_TRUE(dispatchUntil(first, 1));
    }

    // The first has gone, the second starts and watches.
    Watching watching(&second, [&] { ++second; });
    ASSERT_TRUE(watching.started) << watching.why;
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(dispatchUntil(second, 1));
    // A forgotten owner's forget ends nobody else's watch.
    TerminationSignal::forget(&first);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(dispatchUntil(second, 2));

    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
}

// What a child does before it signals itself; false, with the reason on standard error,
// when it could not get there.
struct Unheard {
    const char* name;
    bool (*prepare)();
};

const Unheard kUnheard[] = {
    // A daemon's waiting parent, a one-shot command: an application that never watches.
    {"an application that has not watched yet",
     [] {
         new LocalApplication(wxTheApp);
         return true;
     }},
    {"the watcher thread refused",
     [] {
         // No new task for this user; root is spared the limit, so the child gives root up.
         const rlimit none = {0, 0};
         const uid_t nobody = 65534;
         if (::setrlimit(RLIMIT_NPROC, &none) != 0 ||
             (::geteuid() == 0 && (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0))) {
             std::perror("limiting the child's threads");
             return false;
         }
         static int owner;
         wxString why;
         if (TerminationSignal::watch(wxTheApp, &owner, [] {}, why)) {
             std::fprintf(stderr, "the watcher thread was not refused\n");
             return false;
         }
         std::fprintf(stderr, "watch refused: %s\n", static_cast<const char*>(why.utf8_str()));
         return true;
     }},
    {"the application watching no more",
     [] {
         static int owner;
         wxString why;
         if (!TerminationSignal::watch(wxTheApp, &owner, [] {}, why)) {
             std::fprintf(stderr, "watch refused: %s\n", static_cast<const char*>(why.utf8_str()));
             return false;
         }
         TerminationSignal::forget(&owner);
         return true;
     }},
};

// A handler with nobody to read its pipe would swallow every SIGTERM from then on. Each case
// runs in a child forked from a process that has never watched, so none inherits a watcher
// state without its thread.
TEST(TerminationSignal, EndsTheProcessWhenNoWatchCanHearIt)
{
    if (!inOwnProcess())
        return;
    std::vector<pid_t> children;
    for (const Unheard& unheard : kUnheard) {
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const bool prepared = unheard.prepare();
            if (prepared)
                ::kill(::getpid(), SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
            while (prepared && std::chrono::steady_clock::now() < deadline)
                ::usleep(10000);
            ::_exit(prepared ? 1 : 2);
        }
        children.push_back(child);
    }
    for (size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        while (::waitpid(children[i], &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
            << kUnheard[i].name << ": status " << status << " (exit 1: alive after SIGTERM, 2: not set up)";
    }
}

// A burst of signals while the watcher cannot read fills the pipe; the handler must not then
// hold the thread it interrupted, and the signals must still be heard.
TEST(TerminationSignal, AFullPipeNeverHoldsTheInterruptedThread)
{
    if (!inOwnProcess())
        return;
    // A handler blocked on the full pipe would hold this thread for good: the alarm ends the
    // child then, and the test fails.
    ::alarm(kPatienceMs / 1000);
    // Twice what a pipe holds unless told otherwise.
    constexpr int kSignals = 2 * 65536;
    int heard = 0;
    {
        Watching watching(&heard, [&] { ++heard; });
        ASSERT_TRUE(watching.started) << watching.why;
        {
            // The watcher stops at its first call, and the pipe fills behind it.
            auto held = static_cast<PostWatchingApp*>(wxAppConsole::GetInstance())->holdQueue();
            for (int sent = 0; sent < kSignals; ++sent)
                ::kill(::getpid(), SIGTERM);
        }
        EXPECT_TRUE(dispatchUntil(heard, 1));
    }
    // Every call the watcher queued is queued once the watch has ended; none may wait.
    dispatchPending();
    ::alarm(0);
}

} // namespace
