#pragma once

#include <chrono>

#include <wx/app.h>
#include <wx/cmdline.h>

#include "app/LocalApplication.h"

// The process's application object: the library's console application and our own
// LocalApplication in one heap object that the library owns for the whole run.
class ConsoleApplication : public wxAppConsole, public LocalApplication {
public:
    ConsoleApplication();

    bool OnInit() override;
    // The library's own says so on standard error and ends the process; the exit status must
    // not call that success.
    void OnUnhandledException() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    // The library's own version handles events until none is left, and flushes the records
    // that other threads logged only when the loop finds itself idle: a server that keeps its
    // messages coming (each one an event) would keep the loop from both, and an exit request
    // would wait behind all of it. A round here handles at most kEventsPerRound events, then
    // the log for at most kLogSlice, and asks the loop to come back when work is left.
    // Every event of this program is queued on the application object itself.
    void ProcessPendingEvents() override;

    static constexpr int kEventsPerRound = 256;
    static constexpr std::chrono::milliseconds kLogSlice{20};

private:
    bool hasOwnPendingEvents();
};

// The library's factory of the application object; none until main allows it.
wxAppConsole* createApplication();
extern bool appCreationAllowed;

// Reports a failed assertion to the system log and standard error and lets the program go on.
void assertHandler(const wxString& file, int line, const wxString& function, const wxString& condition,
                   const wxString& message);
