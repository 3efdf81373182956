#include "app/ConsoleApplication.h"

#include <syslog.h>

#include <cstdio>

#include <wx/log.h>

bool appCreationAllowed = false;

ConsoleApplication::ConsoleApplication() : wxAppConsole(), LocalApplication(this)
{
}

bool ConsoleApplication::OnInit()
{
    return OnInitImpl();
}

void ConsoleApplication::OnInitCmdLine(wxCmdLineParser& parser)
{
    LocalApplication::OnInitCmdLine(parser);
}

bool ConsoleApplication::OnCmdLineParsed(wxCmdLineParser& parser)
{
    return LocalApplication::OnCmdLineParsed(parser);
}

void ConsoleApplication::ProcessPendingEvents()
{
    wxAppConsole::ProcessPendingEvents();
    wxLog::FlushActive();
}

wxAppConsole* createApplication()
{
    if (!appCreationAllowed)
        return nullptr;
    return new ConsoleApplication();
}

void assertHandler(const wxString& file, int line, const wxString& function, const wxString& condition,
                   const wxString& message)
{
    wxString text = "assert:" + file + "," + wxString::Format("%d", line) + "," + function + "," + condition + "," + message;
    wxCharBuffer utf8 = text.utf8_str();
    const char* bytes = utf8.data() ? utf8.data() : "";
    syslog(LOG_ERR, "%s", bytes);
    std::fprintf(stderr, "%s\n", bytes);
}

static wxAppInitializer registerApplicationFactory(reinterpret_cast<wxAppInitializerFunction>(createApplication));
