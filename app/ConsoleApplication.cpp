/*
 * Builds the process's application object and its library hooks. The registered factory creates
 * nothing until main sets appCreationAllowed. Each event-loop round handles a bounded number of
 * events and then a slice of the other threads' log records. Failed assertions are written to
 * syslog and standard error.
 */
#include "app/ConsoleApplication.h"

#include <syslog.h>

#include <cstdio>

#include <wx/log.h>

#include "app/PlatformBlock.h"
#include "app/WorkerLogRelay.h"

bool appCreationAllowed = false;

ConsoleApplication::ConsoleApplication() : wxAppConsole(), LocalApplication(this)
{
}

void ConsoleApplication::OnUnhandledException()
{
    wxAppConsole::OnUnhandledException();
    // An exit code already chosen is kept; only a code of 0 is turned into 1.
    if (platformBlock.exitCode == 0)
        platformBlock.exitCode = 1;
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

bool ConsoleApplication::hasOwnPendingEvents()
{
    wxCriticalSectionLocker lock(m_pendingEventsLock);
    // m_pendingEvents stays null until the first event is queued, and it is read under the
    // library's own lock.
    return m_pendingEvents && !m_pendingEvents->IsEmpty();
}

void ConsoleApplication::ProcessPendingEvents()
{
    // The library's handler-level call handles exactly one event of this object.
    for (int handled = 0; handled < kEventsPerRound && hasOwnPendingEvents(); ++handled)
        wxEvtHandler::ProcessPendingEvents();
    const bool logWaiting = WorkerLogRelay::instance().deliver(kLogSlice);
    wxLog::FlushActive();
    // Without the wake-up, the loop could sleep while events or log records still wait.
    if (logWaiting || hasOwnPendingEvents())
        WakeUpIdle();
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
    // Empty text is used when the UTF-8 conversion yields no buffer.
    const char* bytes = utf8.data() ? utf8.data() : "";
    // The text goes in as an argument, never as the format string.
    syslog(LOG_ERR, "%s", bytes);
    std::fprintf(stderr, "%s\n", bytes);
}

static wxAppInitializer registerApplicationFactory(reinterpret_cast<wxAppInitializerFunction>(createApplication));
