#pragma once

// Log lines of worker threads on their way to the main thread, the only one that writes to
// the log target.
//
// The logging library keeps records made on other threads in a buffer without a bound until
// the main thread flushes it, and the main thread then writes (and for a log file forces to
// disk) every one of them before it handles the next event. It also gives every thread that
// logs a block of per-thread state that it frees only at the end of the process (for threads
// it did not start itself), so a peer that makes us start and end threads in a loop (a
// connection each time) would grow it without end.
//
// logLine is the way around both for the lines that peers cause (RateLimitedLog writes
// through it) and for the per-connection lines of the connection threads: on a worker thread
// it queues the line here, without touching the library, where at most kMaxRecords lines or
// kMaxBytes of text wait; beyond that lines are dropped and counted, and the count reaches the
// log as a line of its own. The main thread delivers the waiting lines in slices of bounded
// time between rounds of events (deliver), so a flood of lines can neither exhaust memory nor
// keep the main thread from its events.
//
// The program enables the relay at start-up; without it (the unit tests) logLine logs through
// the library on every thread.
//
// Threads: logLine and push on any thread; deliver on the main thread. lock guards records,
// bytes and dropped.

#include <chrono>
#include <deque>
#include <mutex>

#include <wx/log.h>
#include <wx/string.h>

class WorkerLogRelay {
public:
    static constexpr size_t kMaxRecords = 4096;
    static constexpr size_t kMaxBytes = 4 * 1024 * 1024;

    // The one relay of the process; it lives until the process ends, since worker threads may
    // log until then.
    static WorkerLogRelay& instance();
    // On for the rest of the run (the program at start-up); tests switch it off again.
    static void enable(bool on = true);
    static bool enabled();

    // Queues one line for the main thread, or counts it as dropped when the relay is full.
    void push(wxLogLevel level, const wxString& text);
    // Main thread: hands waiting lines, oldest first, to the active target until none is left
    // or budget has passed (at least one line goes). True when lines still wait.
    bool deliver(std::chrono::milliseconds budget);
    bool pending();

private:
    struct Record {
        wxLogLevel level;
        wxString text;
    };

    WorkerLogRelay() = default;
    static size_t costOf(const wxString& text) { return sizeof(Record) + text.length() * sizeof(wxChar); }

    std::mutex lock;
    std::deque<Record> records;
    size_t bytes = 0;
    unsigned long dropped = 0;
};

// Any thread: writes one log line, all of it data (never a format).
void logLine(wxLogLevel level, const wxString& text);
