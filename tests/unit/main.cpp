// Unit tests run inside a console application object, so that components can bind handlers on
// wxTheApp and tests can dispatch the queued events with dispatchPending(); it shows the tests
// each event as it is queued (PostedEvents.h).

#include <thread>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "PostedEvents.h"
#include "app/RateLimitedLog.h"
#include "driver/DriverPeerLog.h"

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
    return RUN_ALL_TESTS();
}
