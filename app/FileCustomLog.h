#pragma once

#include "app/CustomLog.h"

// A text file named by -l: "YYYY-MM-DD HH:MM:SS TAG text" per record, each written and
// flushed before the call returns. Until the file can be opened, records go to standard error.
class FileCustomLog : public CustomLog {
public:
    explicit FileCustomLog(const wxString& path);
    ~FileCustomLog() override;

    void handleClearLog(wxThreadEvent& event) override;
    // (Re)opens the file for appending and writes the "Log Started" line; posts a message for
    // the user when the file cannot be opened.
    void openLogFile();

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override;

private:
    void closeFile();
    bool writeLine(const wxString& line);

    wxString path;
    int fd = -1;
    // Set while a record is being written, so that a report of a failing write made by
    // anything below us goes to standard error instead of back into this target.
    bool writing = false;
};

// The tag of a record's level in the log file.
const char* fileLogTag(wxLogLevel level);
