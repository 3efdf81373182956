// HELP: the command language at a glance, with the current state of four switches.

#include "app/AppInfo.h"
#include "app/LocalApplication.h"
#include "app/use/AutoUseRule.h"
#include "ipc/IPCServer.h"
#include "ipc/Reports.h"

namespace {

// One entry of the HELP text: a description, holding a %s placeholder exactly when state is set,
// and the syntax printed under it.
struct HelpEntry {
    const char* description;
    const char* syntax;
    // The switch whose state the description shows, or none.
    bool HelpSwitches::*state;
};

// Every command a user is meant to type, in the order a newcomer reads them.
const HelpEntry kHelpEntries[] = {
    {"List devices", "\"LIST\"", nullptr},
    {"Get the detailed full client state as an XML Document", "GET CLIENT STATE", nullptr},
    {"Use a device", "\"USE,<address>[,password]\"", nullptr},
    {"Stop using a device", "\"STOP USING,<address>\"", nullptr},
    {"Stop using all devices on all clients", "\"STOP USING ALL[,<address>[:port] | <Farreach address>]\"", nullptr},
    {"Stop using all devices just for this client", "\"STOP USING ALL LOCAL\"", nullptr},
    {"Device Information", "\"DEVICE INFO,<address>\"", nullptr},
    {"Server Information", "\"SERVER INFO,<server name>\"", nullptr},
    {"Set device nickname", "\"DEVICE RENAME,<address>,<nickname>\"", nullptr},
    {"Rename server", "\"SERVER RENAME,<hubaddress:port>,<new name>\"", nullptr},
    {"Turn auto-use all devices %s", "\"AUTO USE ALL\"", &HelpSwitches::autoUseAll},
    {"Turn Auto-use all devices on this hub on/off", "\"AUTO USE HUB,<server name>\"", nullptr},
    {"Turn Auto-use any device on this port on/off", "\"AUTO USE PORT,<address>\"", nullptr},
    {"Turn Auto-use this device on any port on/off", "\"AUTO USE DEVICE,<address>\"", nullptr},
    {"Turn Auto-use this device on this port on/off", "\"AUTO USE DEVICE PORT,<address>\"", nullptr},
    {"Clear all auto-use settings", "\"AUTO USE CLEAR ALL\"", nullptr},
    {"Specify server to connect to", "\"MANUAL HUB ADD,<address>[:port] | <Farreach address>\"", nullptr},
    {"Remove a manually specified hub", "\"MANUAL HUB REMOVE,<address>[:port] | <Farreach address>\"", nullptr},
    {"Remove all manually specified hubs", "\"MANUAL HUB REMOVE ALL\"", nullptr},
    {"List all reverse clients", "\"LIST REVERSE,<server serial>\"", nullptr},
    {"List manually specified hubs", "\"MANUAL HUB LIST\"", nullptr},
    {"Clear client log", "\"CLEAR LOG\"", nullptr},
    {"Set a custom device event", "\"CUSTOM EVENT,<address>,<event>\"", nullptr},
    {"Turn auto-find %s", "\"AUTOFIND\"", &HelpSwitches::autoFind},
    {"Turn reverse lookup %s", "\"REVERSE\"", &HelpSwitches::reverseLookup},
    {"Turn reverse SSL lookup %s", "\"SSLREVERSE\"", &HelpSwitches::sslReverseLookup},
    {"Shutdown the client", "\"EXIT\"", nullptr},
    {"Help", "\"HELP\"", nullptr},
};

// Debug mode has no entry of its own (the "EVT" command starts it), but whoever may send
// commands may start it, and a run records everything the remote devices carry.
const char* const kWhoMayAsk =
    "\nOnly root and the user the client runs as can send these commands. Debug mode (\"EVT\" with event 5)"
    " writes every USB message of the remote devices, keystrokes and disk contents included, to the system log"
    " and to /tmp/kelvara_driver.log; it runs only when the client runs as root.\n";

} // namespace

// Builds the text from the title and version, every entry in table order, the notice about who may
// send commands, and two usage examples that name programName.
wxString formatHelpText(const wxString& programName, const HelpSwitches& switches)
{
    wxString text = wxString::Format("\n%s (v%s) API commands (<> = required, [] = optional, | = OR):\n\n", kAppTitle,
                                     kAppVersion);
    for (const HelpEntry& entry : kHelpEntries) {
        // Descriptions without a state are used as they stand, so a % in them is never read as a
        // format sign.
        wxString description = entry.description;
        // The word is what the command would do: a switch that is on would be turned off.
        if (entry.state)
            description = wxString::Format(entry.description, switches.*entry.state ? "off" : "on");
        // With auto-find on, the AUTOFIND entry prints "Turn auto-find off:" and then, on the next
        // line, four blanks and "AUTOFIND" in quotes.
        text << description << ":\n    " << entry.syntax << '\n';
    }
    // The notice follows the entries, so it stands after the last command, HELP.
    text << kWhoMayAsk;
    text << "\nE.g: To get a list of devices, " << programName << " -t \"LIST\"";
    text << "\nE.g: Use a device, " << programName << " -t \"USE,QNAP.114\"";
    return text;
}

wxString IPCServer::buildHelpText()
{
    // Read fresh for each HELP, so the descriptions follow the configuration at the moment of
    // asking; auto-find falls back to the application's default, the other three to off.
    HelpSwitches switches;
    switches.autoUseAll = application->getConfigBool(AutoUseRule::kAllKey, false);
    switches.autoFind = application->getConfigBool("/General/AutoFind", application->autoFindDefault);
    switches.reverseLookup = application->getConfigBool("/General/ReverseLookup", false);
    switches.sslReverseLookup = application->getConfigBool("/General/SSLReverseLookup", false);
    // The examples name the program as it was started, argv[0], when a console application with at
    // least one argument is known, and the title otherwise.
    wxString programName = application->consoleApp && application->consoleApp->argc > 0
                               ? wxString(application->consoleApp->argv[0])
                               : wxString(kAppTitle);
    return formatHelpText(programName, switches);
}

// HELP ignores its arguments and always answers at once.
wxString IPCServer::answerHelp(const ControlRequest&, SyncClass&)
{
    return buildHelpText();
}
