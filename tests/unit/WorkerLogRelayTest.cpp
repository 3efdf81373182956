/*
 * Exercises the process-wide relay that holds worker-thread log lines until the main thread
 * delivers them in timed slices. A worker's lines wait, while the main thread's are written at
 * once. The queue is bounded both in records (kMaxRecords) and in text bytes (kMaxBytes), and what
 * overflows is replaced by a single warning that counts the dropped lines. With the relay off,
 * lines go straight through the library.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "app/WorkerLogRelay.h"

namespace {

// The relay is process-wide; the other tests run with it off, through the library.
struct RelayOn {
    RelayOn() { WorkerLogRelay::enable(); }
    ~RelayOn() { WorkerLogRelay::enable(false); }
};

// Delivers in 100 ms slices until deliver reports nothing left.
void drain()
{
    while (WorkerLogRelay::instance().deliver(std::chrono::milliseconds(100))) {
    }
}

} // namespace

TEST(WorkerLogRelay, WorkerLinesWaitBoundedAndReachTheTargetInSlices)
{
    LogCapture capture;
    WorkerLogRelay& relay = WorkerLogRelay::instance();
    {
        RelayOn on;
        std::thread([] {
            for (size_t i = 0; i < WorkerLogRelay::kMaxRecords + 100; ++i)
                logLine(wxLOG_Message, wxString::Format("line %zu", i));
        }).join();
        // The main thread's own lines are written at once.
        logLine(wxLOG_Error, "main");
    }
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"main"});
    capture.clear();

    // A slice delivers at least one line, however short.
    EXPECT_TRUE(relay.deliver(std::chrono::milliseconds(0)));
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"line 0"});
    drain();
    std::vector<LogCapture::Line> lines = capture.lines();
    ASSERT_EQ(lines.size(), WorkerLogRelay::kMaxRecords + 1);
    EXPECT_EQ(lines[WorkerLogRelay::kMaxRecords - 1].text, "line 4095");
    EXPECT_EQ(lines.back().text,
              "100 log lines of worker threads were dropped: they came faster than the log could take them");
    EXPECT_EQ(lines.back().level, static_cast<wxLogLevel>(wxLOG_Warning));
    EXPECT_FALSE(relay.pending());
}

TEST(WorkerLogRelay, LongLinesCountByTheirText)
{
    LogCapture capture;
    {
        RelayOn on;
        std::thread([] {
            const wxString big(wxT('x'), WorkerLogRelay::kMaxBytes / sizeof(wxChar) / 3);
            for (int i = 0; i < 5; ++i)
                logLine(wxLOG_Message, wxString::Format("%d %s", i, big));
        }).join();
    }
    drain();
    std::vector<std::string> texts = capture.texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0].substr(0, 2), "0 ");
    EXPECT_EQ(texts[1].substr(0, 2), "1 ");
    EXPECT_EQ(texts[2], "3 log lines of worker threads were dropped: they came faster than the log could take them");
}

TEST(WorkerLogRelay, WithoutTheRelayLinesTakeTheLibrarysWay)
{
    LogCapture capture;
    std::thread([] { logLine(wxLOG_Message, "not relayed %s"); }).join();
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"not relayed %s"});
    EXPECT_FALSE(WorkerLogRelay::instance().pending());
}
