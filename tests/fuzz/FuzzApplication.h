#pragma once

// What the fuzz targets share: a log target that formats every record, as the real targets
// do, and keeps none; and, for targets that need the event library, one console application
// object for the whole process, made with the first input, on which a failed assertion of the
// library (a caller's mistake the library only reports) ends the run as a finding.

#include <cstdlib>
#include <thread>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

class DiscardingLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override {}
};

// Any number of calls; the first does the work.
inline void initialiseFuzzApplication()
{
    static const bool done = [] {
        wxSetAssertHandler([](const wxString&, int, const wxString&, const wxString&, const wxString&) { std::abort(); });
        wxApp::SetInstance(new wxAppConsole());
        if (!wxInitialize())
            std::abort();
        delete wxLog::SetActiveTarget(new DiscardingLog);
        // The log library creates the lock of its per-thread state the first time a thread
        // other than the main one logs, without a guard; do that once now, before the threads
        // of a target log at the same moment.
        std::thread([] { wxLog::IsLevelEnabled(wxLOG_Debug, wxString()); }).join();
        return true;
    }();
    (void)done;
}
