// The program's option table and what each option sets.

#include <wx/cmdline.h>

#include "app/AppInfo.h"
#include "app/LocalApplication.h"
#include "app/PlatformBlock.h"

void LocalApplication::OnInitCmdLine(wxCmdLineParser& parser)
{
    // The logo line reads title, version, then title again, for example "Portvane 5.4.9,
    // Portvane".
    parser.SetLogo(wxString::Format("%s %s, %s", kAppTitle, kAppVersion, kAppTitle));
    parser.AddSwitch("h", "help", "Display this help", wxCMD_LINE_OPTION_HELP | wxCMD_LINE_PARAM_MULTIPLE);
    parser.AddOption("c", "config", "configuration file to use");
    parser.AddSwitch("a", "admin", "administrator mode");
    parser.AddOption("t", "control", "Issue command to running client");
    parser.AddSwitch("p", "preferipv6", "Prefer IPv6/IPv4 dual-stack");
    parser.AddOption("q", "language", "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR]");
    parser.AddSwitch("e", "autofind-off", "Start with auto-find off");
    parser.AddOption("r", "redirect",
                     wxString("When used with ") + "argument t" + ", redirect output to file instead of console");
    parser.AddOption("l", "log", "log file to write (\"OSEventLog\"=syslog)");
    // The m switch has no long name and no help text; OnCmdLineParsed turns it into traceMsgs.
    parser.AddSwitch("m", "", "");
    parser.AddSwitch("n", "daemon", "run as a daemon");
    // Only a dash starts an option, so an argument that begins with a slash is never read as one.
    parser.SetSwitchChars("-");
}

bool LocalApplication::OnCmdLineParsed(wxCmdLineParser& parser)
{
    wxString value;
    // Cleared on every parse and then upper-cased, so "zh-cn" becomes "ZH-CN", and an absent
    // option leaves the language empty.
    language.clear();
    if (parser.Found("q", &value))
        language = value;
    language.MakeUpper();

    // The path given with -c wins; otherwise a fixed path is used when platformBlock.isAndroid is
    // 1, and an empty path on every other platform.
    if (parser.Found("c", &value))
        configFile = value;
    else
        configFile = platformBlock.isAndroid == 1 ? wxString("/data/data/vedizuda.ini") : wxString();

    controlCommandGiven = parser.Found("t", &value);
    controlCommand = controlCommandGiven ? value : wxString();
    redirectFile = parser.Found("r", &value) ? value : wxString();
    adminMode = parser.Found("a");
    preferIpv6 = parser.Found("p");
    // The value is only ever cleared here, so without -e autoFindDefault keeps whatever value it
    // already had.
    if (parser.Found("e"))
        autoFindDefault = false;
    daemon = parser.Found("n");
    // Without -l the target is "OSEventLog", which the option's help text maps to syslog.
    logTarget = parser.Found("l", &value) ? value : wxString("OSEventLog");
    traceMsgs = parser.Found("m");
    return true;
}
