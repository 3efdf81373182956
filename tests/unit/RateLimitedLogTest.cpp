/*
 * Tests RateLimitedLog against a held clock: a source writes its first kBurst lines, then one per
 * interval carrying the count it held back. Format kinds and sources each get their own allowance,
 * short-lived sources share one budget per kind, and lines below the log level cost nothing. admit
 * serves callers that write their own text, and destroying a log writes one summary of what it
 * never reported. The fixture resets the shared budget before and after each test, HeldLogClock
 * moves only when advance is called, and LogCapture collects each written line with its level.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HeldLogClock.h"
#include "LogCapture.h"
#include "app/RateLimitedLog.h"

namespace {

class RateLimitedLogTest : public ::testing::Test {
protected:
    // The shared budget outlives each RateLimitedLog, so it is reset on both sides to keep one
    // test's spending out of the next.
    void SetUp() override { RateLimitedLog::resetSharedForTests(); }
    void TearDown() override { RateLimitedLog::resetSharedForTests(); }
    static void advance(std::chrono::milliseconds by) { HeldLogClock::advance(by); }

    HeldLogClock clock;
    LogCapture capture;
};

// Calls with different arguments count as one kind: the 1000 calls with i = 0..999 below share one
// allowance.
const char* const kLine = "Server message %u of connection %u dropped";

void flood(RateLimitedLog& log, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        log.log(wxLOG_Error, kLine, i, 1u);
}

} // namespace

TEST_F(RateLimitedLogTest, FirstLinesAsTheyAreThenOnePerIntervalWithTheSuppressedCount)
{
    RateLimitedLog log;
    flood(log, 1000);
    std::vector<std::string> texts = capture.texts();
    ASSERT_EQ(texts.size(), RateLimitedLog::kBurst);
    EXPECT_EQ(texts.front(), "Server message 0 of connection 1 dropped");
    // Message 9 is the last one through, which matches kBurst lines for the calls 0..9.
    EXPECT_EQ(texts.back(), "Server message 9 of connection 1 dropped");
    EXPECT_EQ(capture.lines().front().level, static_cast<wxLogLevel>(wxLOG_Error));

    capture.clear();
    // 4900 ms is not yet a full interval, so all 100 calls are held back.
    advance(std::chrono::milliseconds(4900));
    flood(log, 100);
    EXPECT_TRUE(capture.texts().empty());
    advance(std::chrono::milliseconds(100));
    flood(log, 100);
    // The earned line reports the 990 calls held back from the first flood plus the 100 at 4900 ms
    // (1090). The other 99 calls of this flood are held back again.
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{"Server message 0 of connection 1 dropped (1090 similar lines suppressed)"});

    // A quiet spell earns lines back at the same pace, up to the burst.
    capture.clear();
    // Ten minutes earns back the full burst and no more: of 20 calls kBurst get through, and the
    // first reports the 99 held back before.
    advance(std::chrono::minutes(10));
    flood(log, 20);
    std::vector<std::string> after = capture.texts();
    ASSERT_EQ(after.size(), RateLimitedLog::kBurst);
    EXPECT_EQ(after.front(), "Server message 0 of connection 1 dropped (99 similar lines suppressed)");
    EXPECT_EQ(after[1], "Server message 1 of connection 1 dropped");
}

TEST_F(RateLimitedLogTest, KindsAndSourcesHaveTheirOwnAllowance)
{
    RateLimitedLog first;
    RateLimitedLog second;
    flood(first, 50);
    for (int i = 0; i < 50; ++i)
        first.log(wxLOG_Message, "Other kind %d", i);
    flood(second, 50);
    // first/kLine, first/"Other kind" and second/kLine each get kBurst lines, which makes three
    // bursts.
    EXPECT_EQ(capture.texts().size(), 3 * RateLimitedLog::kBurst);
}

TEST_F(RateLimitedLogTest, SourcesMadeOneAfterAnotherShareOneBudgetPerKind)
{
    // A peer that reconnects in a loop gets a new source every time.
    for (int source = 0; source < 100; ++source) {
        RateLimitedLog log;
        flood(log, 1);
    }
    // Each of the 100 sources writes one line, yet only kSharedBurst get through, because the
    // budget is per kind across sources.
    EXPECT_EQ(capture.texts().size(), RateLimitedLog::kSharedBurst);
    capture.clear();
    advance(RateLimitedLog::kSharedInterval);
    for (int source = 0; source < 100; ++source) {
        RateLimitedLog log;
        flood(log, 1);
    }
    // One earned line, which counts what the 70 sources before it could not write; the rest
    // is counted into the next line that gets through.
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{"Server message 0 of connection 1 dropped (70 similar lines suppressed)"});
    capture.clear();
    advance(std::chrono::minutes(1));
    RateLimitedLog late;
    flood(late, 1);
    // The 99 sources of the second round that were refused are reported on the first line one
    // minute later.
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{"Server message 0 of connection 1 dropped (99 similar lines suppressed)"});
}

TEST_F(RateLimitedLogTest, LinesBelowTheLogLevelCostNothing)
{
    RateLimitedLog log;
    wxLog::SetLogLevel(wxLOG_Info);
    for (int i = 0; i < 50; ++i) {
        log.log(wxLOG_Debug, "Debug line %d", i);
        // logText below the level is also free, which the debug flood below confirms.
        log.logText("Debug text", wxLOG_Debug, "text");
    }
    EXPECT_TRUE(capture.texts().empty());
    // Nothing was counted against the kind, or said to be suppressed, once debug lines count.
    wxLog::SetLogLevel(wxLOG_Debug);
    for (int i = 0; i < 50; ++i)
        log.log(wxLOG_Debug, "Debug line %d", i);
    std::vector<std::string> texts = capture.texts();
    ASSERT_EQ(texts.size(), RateLimitedLog::kBurst);
    EXPECT_EQ(texts.front(), "Debug line 0");
    // The level is set to wxLOG_Max so that later tests see lines at every level.
    wxLog::SetLogLevel(wxLOG_Max);
}

TEST_F(RateLimitedLogTest, AdmitCountsWhatTheCallerDidNotWrite)
{
    RateLimitedLog log;
    // Starts at 99 to show that admit overwrites it, and sets it to 0 while within the burst.
    unsigned long suppressed = 99;
    for (unsigned i = 0; i < RateLimitedLog::kBurst; ++i) {
        ASSERT_TRUE(log.admit("Server message box", suppressed));
        EXPECT_EQ(suppressed, 0u);
    }
    EXPECT_FALSE(log.admit("Server message box", suppressed));
    EXPECT_FALSE(log.admit("Server message box", suppressed));
    advance(RateLimitedLog::kInterval);
    ASSERT_TRUE(log.admit("Server message box", suppressed));
    // The two refused admits are counted and handed to the caller on the next admitted one.
    EXPECT_EQ(suppressed, 2u);
    EXPECT_EQ(RateLimitedLog::suppressedSuffix(suppressed), " (2 similar lines suppressed)");
    EXPECT_EQ(RateLimitedLog::suppressedSuffix(0), "");
}

TEST_F(RateLimitedLogTest, ManyThreadsOfOneSourceStayWithinTheBudget)
{
    auto log = std::make_unique<RateLimitedLog>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] { flood(*log, 10000); });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(capture.texts().size(), RateLimitedLog::kBurst);
    capture.clear();
    // Destroying the log writes its summary: 80000 − 10 = 79990 calls that were never reported,
    // quoted with the unformatted format.
    log.reset();
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{
                  "79990 more lines like \"Server message %u of connection %u dropped\" were suppressed"});
}
