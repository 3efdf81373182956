/*
 * Worker threads queue log lines here under lock, within the count and byte limits. The main
 * thread drains them with deliver and writes each one outside the lock, so a thread that pushes
 * never waits on the log target. logLine chooses between queueing a line and logging it directly.
 */
#include "app/WorkerLogRelay.h"

#include <atomic>

#include <wx/app.h>
#include <wx/thread.h>

namespace {

std::atomic<bool> relayOn{false};

} // namespace

WorkerLogRelay& WorkerLogRelay::instance()
{
    // Never deleted, so a worker that logs during process exit still finds it.
    static auto* relay = new WorkerLogRelay;
    return *relay;
}

void WorkerLogRelay::enable(bool on)
{
    // Creates the relay on the enabling thread before any worker can find the relay switched on.
    instance();
    relayOn.store(on);
}

bool WorkerLogRelay::enabled()
{
    return relayOn.load();
}

void WorkerLogRelay::push(wxLogLevel level, const wxString& text)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        // With a four-byte wxChar, a 100-character line costs sizeof(Record) plus 400 bytes.
        const size_t cost = costOf(text);
        if (records.size() >= kMaxRecords || bytes + cost > kMaxBytes) {
            ++dropped;
            return;
        }
        first = records.empty();
        records.push_back(Record{level, text});
        bytes += cost;
    }
    // The main loop may be asleep; one wake-up per batch is enough.
    if (first && wxTheApp)
        wxTheApp->WakeUpIdle();
}

bool WorkerLogRelay::pending()
{
    std::lock_guard<std::mutex> guard(lock);
    return !records.empty() || dropped > 0;
}

bool WorkerLogRelay::deliver(std::chrono::milliseconds budget)
{
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
        Record record{};
        unsigned long lost = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!records.empty()) {
                record = std::move(records.front());
                records.pop_front();
                bytes -= costOf(record.text);
            } else if (dropped > 0) {
                // Lines are dropped only while the queue is full, so the notice follows the
                // lines that were waiting then.
                lost = dropped;
                dropped = 0;
            } else {
                return false;
            }
        }
        // Without an active target, the line or notice just taken is discarded.
        if (wxLog* target = wxLog::GetActiveTarget()) {
            if (lost > 0)
                target->LogRecord(wxLOG_Warning,
                                  wxString::Format("%lu log lines of worker threads were dropped: they came faster "
                                                   "than the log could take them",
                                                   lost),
                                  wxLogRecordInfo());
            else
                target->LogRecord(record.level, record.text, wxLogRecordInfo());
        }
        // pending() takes the lock again, so lines pushed in the meantime count.
        if (std::chrono::steady_clock::now() >= deadline)
            return pending();
    }
}

void logLine(wxLogLevel level, const wxString& text)
{
    // The library's own level test would create the thread's state; the global level does not.
    if (level > wxLog::GetLogLevel())
        return;
    // On the main thread, or with the relay off, the line goes straight to the library.
    if (WorkerLogRelay::enabled() && !wxThread::IsMain())
        WorkerLogRelay::instance().push(level, text);
    else
        wxLogGeneric(level, "%s", text);
}
