// Unit tests run inside a console application object, so that components can bind handlers on
// wxTheApp and tests can dispatch the queued events with dispatchPending(); it shows the tests
// each event as it is queued (PostedEvents.h).

#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "PostedEvents.h"
#include "app/EventBus.h"
#include "app/EventRouter.h"
#include "app/RateLimitedLog.h"
#include "app/WorkerLogRelay.h"
#include "driver/DriverPeerLog.h"
#include "net/KeyPasswordRequest.h"

namespace {

// Peer-caused lines share one budget per kind across the process, and the driver's limiter
// lives as long as the process: each test starts with full allowances and every level logged,
// whatever ran before it.
class FreshLogBudget : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override
    {
        RateLimitedLog::resetSharedForTests();
        driverPeerLog().resetForTests();
        wxLog::SetLogLevel(wxLOG_Max);
    }
};

// A test that leaves events queued, password requests unanswered, bindings made or the log
// redirected hands them to whichever test runs next, and then passes or fails by the order
// the tests run in. Each test ends with nothing of its own left; what one leaves fails that
// test, and the events are dropped so that the next one starts clean.
class NothingLeftBehind : public ::testing::EmptyTestEventListener {
    // Every id bound, whatever its number: the tests pick their own ids.
    static std::map<int, size_t> bindingCounts() { return EventRouter::instance().bindingCounts(); }

    void OnTestStart(const ::testing::TestInfo&) override
    {
        bindingsAtStart = bindingCounts();
        logTarget = wxLog::GetActiveTarget();
    }

    void OnTestEnd(const ::testing::TestInfo&) override
    {
        // What the test's threads logged waits for the main thread, as it would in the program's
        // loop; written now it shows beside the test that caused it, not in the next one's capture.
        wxLog::FlushActive();
        auto* app = static_cast<PostWatchingApp*>(wxAppConsole::GetInstance());
        const std::vector<int> pending = app->pendingIds();
        if (!pending.empty()) {
            std::ostringstream ids;
            for (int id : pending)
                ids << ' ' << id;
            ADD_FAILURE() << "The test left " << pending.size() << " events queued, ids" << ids.str();
            app->DeletePendingEvents();
        }
        // Events held anywhere else (a recorder kept past the test, a thread still posting) count
        // against the bound of the backlog in the tests that run next.
        EXPECT_EQ(eventBacklog(), 0u) << "The test left events alive";
        EXPECT_EQ(KeyPasswordRequest::parkedCount(), 0u) << "The test left key password requests unanswered";
        const std::map<int, size_t> bindings = bindingCounts();
        for (const auto& [id, count] : bindings) {
            auto before = bindingsAtStart.find(id);
            EXPECT_LE(count, before == bindingsAtStart.end() ? 0 : before->second)
                << "The test left bindings of event " << id;
        }
        EXPECT_EQ(wxLog::GetActiveTarget(), logTarget) << "The test left the log going elsewhere";
        EXPECT_FALSE(WorkerLogRelay::enabled()) << "The test left the worker log relay on";
    }

    std::map<int, size_t> bindingsAtStart;
    wxLog* logTarget = nullptr;
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    wxApp::SetInstance(new PostWatchingApp());
    wxInitializer initializer(argc, argv);
    if (!initializer.IsOk())
        return 2;
    // Library messages go to standard error rather than a message box or the default target.
    delete wxLog::SetActiveTarget(new wxLogStderr());
    // The log library creates the lock of its per-thread state the first time a thread other
    // than the main one logs, without a guard; do that once now, before test threads log at the
    // same moment.
    std::thread([] { wxLog::IsLevelEnabled(wxLOG_Debug, wxString()); }).join();
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshLogBudget);
    ::testing::UnitTest::GetInstance()->listeners().Append(new NothingLeftBehind);
    return RUN_ALL_TESTS();
}
