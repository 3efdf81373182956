#pragma once

#include <wx/app.h>
#include <wx/cmdline.h>

#include "app/LocalApplication.h"

// The process's application object: the library's console application and our own
// LocalApplication in one heap object that the library owns for the whole run.
class ConsoleApplication : public wxAppConsole, public LocalApplication {
public:
    ConsoleApplication();

    bool OnInit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    // Records logged on other threads wait in the library's buffer until the main thread
    // flushes it, which the library's loop does only when it finds itself idle; a wake-up for
    // a posted event can hide that moment for good. So they are also flushed after every
    // round of events.
    void ProcessPendingEvents() override;
};

// The library's factory of the application object; none until main allows it.
wxAppConsole* createApplication();
extern bool appCreationAllowed;

// Reports a failed assertion to the system log and standard error and lets the program go on.
void assertHandler(const wxString& file, int line, const wxString& function, const wxString& condition,
                   const wxString& message);
