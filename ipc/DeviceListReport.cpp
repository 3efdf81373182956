// LIST: the device tree, the auto-use marks, the address a command takes for each device and
// who uses it, then the state of the lookup and auto-use switches.

#include <memory>

#include "app/AppInfo.h"
#include "app/LocalApplication.h"
#include "app/use/AutoUseRule.h"
#include "app/Utf8Text.h"
#include "ipc/ClientSnapshot.h"
#include "ipc/IPCServer.h"
#include "ipc/ReportText.h"
#include "ipc/Reports.h"
#include "ipc/SyncClass.h"

namespace {

const char* onOff(bool on)
{
    return on ? "on" : "off";
}

// Returns an empty text for a free device, so its list line ends with a blank after the address;
// every other kind gives a bracketed note.
wxString inUseText(const DeviceEvent& device)
{
    switch (deviceUserOf(device)) {
    case DeviceUser::nobody:
        return wxString();
    case DeviceUser::thisClient:
        return "(In-use by you)";
    case DeviceUser::hidden:
        return "(In-use by someone)";
    case DeviceUser::otherClient:
        break;
    }
    return "(In-use by:" + reportText(device.clientId) + " at " + boundClientAddress(device) + ")";
}

// Writes one server line, with the host name or, when that is empty, the host text, and a trailing
// * when a server rule is on; then one indented line per device, e.g. "  *--> (<port name>) <name>
// (<address>) " for a free device with an auto-use mark and a port name.
void appendServer(wxString& text, const ServerSnapshot& server)
{
    const ConnectionEvent& connection = server.connection;
    const wxString& shownHost = connection.hostname.empty() ? connection.host : connection.hostname;
    text << reportText(connection.serverName) << " (" << reportText(shownHost) << ':' << connection.port << ") "
         << (server.serverRuleOn ? "*" : "") << '\n';
    for (const DeviceSnapshot& entry : server.devices) {
        const DeviceEvent& device = entry.device;
        // A nickname, when set, replaces the product name.
        const wxString& name = device.nickname.empty() ? device.product : device.nickname;
        text << "  " << (entry.autoUse != AutoUseMatch::notSet ? "*" : " ") << "--> ";
        if (entry.hasComPortName)
            text << '(' << reportText(entry.comPortName) << ") ";
        text << reportText(name) << " (" << server.printedAddress(device.address) << ") " << inUseText(device)
             << '\n';
    }
}

} // namespace

wxString formatDeviceList(const ClientSnapshot& snapshot)
{
    wxString text;
    for (const ServerSnapshot& server : snapshot.servers)
        appendServer(text, server);
    return text;
}

// Puts the heading, the legend and the five switch lines around the device list; the last line has
// no line end.
wxString formatDeviceListAnswer(const ClientSnapshot& snapshot, const ListSwitches& switches)
{
    wxString text;
    text << kAppTitle << " IPC, below are the available devices:\n"
         << "(Value in brackets = address, * = Auto-Use)\n\n"
         << formatDeviceList(snapshot) << "\nAuto-Find currently " << onOff(switches.autoFind) << '\n'
         << "Auto-Use All currently " << onOff(switches.autoUseAll) << '\n'
         << "Reverse Lookup currently " << onOff(switches.reverseLookup) << '\n'
         << "Reverse SSL Lookup currently " << onOff(switches.sslReverseLookup) << '\n'
         << kAppTitle << (switches.runningAsService ? " is" : " not") << " running as a service";
    return text;
}

wxString IPCServer::answerDeviceList(const ControlRequest&, SyncClass& sync)
{
    // The snapshot is shared so the deferred closure can be copied without copying the snapshot;
    // the switches are read now, on the main thread, and captured by value.
    auto snapshot = std::make_shared<const ClientSnapshot>(takeClientSnapshot(*application, false));
    ListSwitches switches;
    switches.autoFind = application->getConfigBool("/General/AutoFind", application->autoFindDefault);
    switches.autoUseAll = application->getConfigBool(AutoUseRule::kAllKey, false);
    switches.reverseLookup = application->getConfigBool("/General/ReverseLookup", false);
    switches.sslReverseLookup = application->getConfigBool("/General/SSLReverseLookup", false);
    switches.runningAsService = runningAsService;
    // The text is written by the channel's thread: the main thread only takes the copy.
    sync.deferAnswer([snapshot, switches] { return toUtf8(formatDeviceListAnswer(*snapshot, switches)); });
    // This empty text is not what the client gets: processRequest builds the deferred text
    // instead.
    return wxString();
}
