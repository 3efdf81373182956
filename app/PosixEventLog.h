#pragma once

#include "app/CustomLog.h"

// The system log (identity "Portvane"), every record at LOG_ALERT; on Android, standard output.
class PosixEventLog : public CustomLog {
public:
    PosixEventLog();
    void handleClearLog(wxThreadEvent& event) override;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override;
};
