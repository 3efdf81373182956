// SIGTERM and the application objects of one process: only the one watching hears it.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <wx/app.h>

#include "TestSupport.h"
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
    TerminationSignal::install();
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

} // namespace
