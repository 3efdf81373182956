#pragma once

#include <vector>

#include "app/CustomLog.h"
#include "app/payloads/LogItem.h"

// Keeps every record in memory until the next clear, and announces each one on the bus.
// DoLogRecord and handleClearLog run on the main thread; size may be called from any thread.
// lock (of CustomLog) guards items; nothing done while holding it logs.
class MemoryCustomLog : public CustomLog {
public:
    void handleClearLog(wxThreadEvent& event) override;
    size_t size();

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override;

private:
    std::vector<LogItem> items;
};
