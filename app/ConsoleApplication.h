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
};

// The library's factory of the application object; none until main allows it.
wxAppConsole* createApplication();
extern bool appCreationAllowed;

// Reports a failed assertion to the system log and standard error and lets the program go on.
void assertHandler(const wxString& file, int line, const wxString& function, const wxString& condition,
                   const wxString& message);
