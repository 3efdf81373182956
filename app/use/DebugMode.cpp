// Debug mode: one debug run frames the kernel's log of USB traffic between two markers in the
// system log and leaves the lines between them in a file; and the debug command texts.
//
// Every USB payload of the run (keystrokes, disk contents) lands in the system log and the
// extract, so a run can only be started by root: the control channels admit only root and
// the client's own user, and the client must itself run as root.

#include <unistd.h>

#include <chrono>
#include <thread>

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/TextReaders.h"
#include "app/payloads/MessageBoxEvent.h"
#include "app/payloads/SetDebugLevelPayload.h"
#include "app/payloads/StringPayload.h"
#include "app/use/DebugLogExtract.h"
#include "net/ConnectionManager.h"

namespace {

const char* const kSystemLogPath = "/var/log/syslog";
const char* const kDebugExtractPath = "/tmp/kelvara_driver.log";
const int kErrorStyle = 0x204;
const int kInformationStyle = 0x804;
const int kYes = 2;

void tellUser(const wxString& text, int style)
{
    postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(text, style));
}

wxString microsecondsSinceEpoch()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return wxString::Format("%lld", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
}

// The text after the first comma when text, in upper case, starts with prefix.
bool commandAfter(const wxString& text, const wxString& prefix, wxString& rest)
{
    if (!asciiUpper(text).StartsWith(prefix))
        return false;
    rest = text.AfterFirst(',');
    return true;
}

} // namespace

void LocalApplication::handleToggleDebugMode(wxThreadEvent&)
{
    if (::geteuid() != 0) {
        tellUser("Debug Mode needs the client to run as root", kErrorStyle);
        return;
    }
    ConnectionManager* manager = connectionManager.load();
    const size_t count = manager ? manager->connectionCount() : 0;
    if (count == 0) {
        tellUser("Please connect to a server before using Debug Mode", kErrorStyle);
        return;
    }
    if (count > 1) {
        tellUser("Please connect to only *one* server before using Debug Mode", kErrorStyle);
        return;
    }
    if (!debugMode &&
        askQuestion("Debug mode will log USB messages to disk for later analysis.\n\nWould you like to use Debug Mode?") !=
            kYes)
        return;
    getClientDriver();
    debugMode = !debugMode;
    applyLogLevel();
    if (debugMode)
        debugStartTime = microsecondsSinceEpoch();
    // The driver writes the marker and flips the kernel's switch; the same start time marks
    // the run's start and its end.
    postEvent(EVT_SET_DRIVER_DEBUG_LEVEL, SetDebugLevelPayload(debugMode, debugStartTime));
    if (!debugMode)
        postEvent(EVT_DEBUG_MODE_FINISHED);
}

void LocalApplication::applyLogLevel()
{
    // Debug lines (an event dropped for the class of its data, a use request already on its
    // way, a message before the server's hello) are for finding faults: a normal run writes
    // information and above, a debug run everything.
    wxLog::SetLogLevel(debugMode ? wxLOG_Debug : wxLOG_Info);
}

void LocalApplication::handleDebugFinished(wxThreadEvent&)
{
    // The end marker has been handed to the system log; give its daemon time to write it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::sync();
    DebugLogExtract::Result result = DebugLogExtract::write(kSystemLogPath, kDebugExtractPath, debugStartTime);
    if (!result.ok) {
        wxLogError("Debug run %s not extracted: %s", debugStartTime, result.failure);
        tellUser("Debugging information could not be collected: " + result.failure, kErrorStyle);
        return;
    }
    tellUser(wxString("Debugging information can be found on this machine in ") + kDebugExtractPath,
             kInformationStyle);
}

void LocalApplication::handleDebugCommand(wxThreadEvent& event)
{
    StringPayload command;
    if (!takePayload(event, command))
        return;
    wxString rest;
    if (commandAfter(command.string, "DRIVER,", rest)) {
        if (rest.empty())
            return;
        getClientDriver();
        postStringEvent(EVT_DRIVER_COMMAND, rest);
    } else if (commandAfter(command.string, "USER,", rest)) {
        if (!rest.empty())
            postStringEvent(EVT_USER_COMMAND, rest);
    }
}

void LocalApplication::handleUserCommand(wxThreadEvent& event)
{
    if (event.GetString() == "traceMsgs=on")
        traceMsgs = true;
    else if (event.GetString() == "traceMsgs=off")
        traceMsgs = false;
}
