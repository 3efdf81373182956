// SIGTERM and the application objects of one process: only the one watching hears it.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <wx/app.h>

#include "app/TerminationSignal.h"
#include "TestSupport.h"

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

// Applications come one after another (tests, the control fuzz target): a signal goes to the
// one watching when it is handled, never to one that has gone, and one signal is heard once.
TEST(TerminationSignal, OnlyTheApplicationWatchingNowHearsIt)
{
    TerminationSignal::install();
    int first = 0;
    int second = 0;
    wxString why;
    ASSERT_TRUE(TerminationSignal::watch(wxTheApp, &first, [&] { ++first; }, why)) << why;
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(dispatchUntil(first, 1));

    // The first goes, the second starts and watches.
    TerminationSignal::forget(&first);
    ASSERT_TRUE(TerminationSignal::watch(wxTheApp, &second, [&] { ++second; }, why)) << why;
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(dispatchUntil(second, 1));
    // A forgotten owner's forget ends nobody else's watch.
    TerminationSignal::forget(&first);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(dispatchUntil(second, 2));
    TerminationSignal::forget(&second);

    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
}

} // namespace
