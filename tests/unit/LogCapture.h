#pragma once

// Captures every log record while it exists, including those logged on other threads (which
// wx buffers until the main thread flushes them: call lines() on the main thread).

#include <mutex>
#include <string>
#include <vector>

#include <wx/log.h>

class LogCapture : public wxLog {
public:
    struct Line {
        wxLogLevel level;
        std::string text;
    };

    // Records that other threads logged before the capture began go to the previous target.
    LogCapture() : previous((wxLog::FlushActive(), wxLog::SetActiveTarget(this))) { SetLogLevel(wxLOG_Max); }
    ~LogCapture() override
    {
        wxLog::FlushActive();
        wxLog::SetActiveTarget(previous);
    }

    // Every record so far, oldest first.
    std::vector<Line> lines()
    {
        wxLog::FlushActive();
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }
    // Only the texts, for comparing with a list of expected lines.
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (const Line& line : lines())
            out.push_back(line.text);
        return out;
    }
    void clear()
    {
        wxLog::FlushActive();
        std::lock_guard<std::mutex> lock(mutex);
        records.clear();
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back({level, message.ToStdString()});
    }

private:
    wxLog* previous;
    std::mutex mutex;
    std::vector<Line> records;
};
