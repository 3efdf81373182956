// Event scripts and custom events: the user's commands around binds and unbinds, how they are
// stored, and the port actions a custom event can ask a server for.

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/PortPowerControlPayload.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/use/DeviceUseKeys.h"

namespace {

// The server's serial goes into a shell command only when it cannot mean anything to the
// shell.
bool serialSafeInCommand(const wxString& serial)
{
    // An empty serial counts as unsafe, so a script that needs one is refused.
    if (serial.empty())
        return false;
    for (wxUniChar c : serial) {
        // Only ASCII letters, digits, '.', '_' and '-' pass; anything else, such as a space, quote
        // or '$', refuses the serial.
        bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        if (!safe)
            return false;
    }
    return true;
}

} // namespace

void LocalApplication::executeClientHook(const wxString& key, const wxString& command)
{
    // Runs a single script, the given command under its key.
    scriptRunner.run({{key, command}});
}

bool LocalApplication::firstScript(const std::vector<wxString>& keys, ScriptRunner::Script& script)
{
    // Keys are tried in the given order and the first one that is configured wins. With
    // scriptKeys' order, a device-specific script therefore overrides a vendor/product one, which
    // overrides a server-wide one.
    for (const wxString& key : keys) {
        wxString command;
        if (readConfigString(key, command)) {
            script = {key, command};
            return true;
        }
    }
    return false;
}

void LocalApplication::handleCustomEvent(wxThreadEvent& event)
{
    AddressConnIdStringPayload request;
    if (!takePayload(event, request))
        return;
    auto records = connections.lock();
    DeviceEvent* device = records.findDevice(request.address, request.connectionId);
    if (!device)
        return;
    QualifiedAddressPayload target(request.address, request.connectionId);
    const wxString& text = request.string;
    // Four exact texts become port actions for the device; any other text is either a server
    // custom event or a client script.
    if (text == "power_cycle_port") {
        postEvent(EVT_POWER_CYCLE_PORT, target);
    } else if (text == "claim_port") {
        postEvent(EVT_CLAIM_PORT, target);
    } else if (text == "release_port") {
        postEvent(EVT_RELEASE_PORT, target);
    } else if (text == "port=on" || text == "port=off") {
        postEvent(EVT_PORT_POWER, PortPowerControlPayload(request.address, request.connectionId, text == "port=on"));
    } else {
        wxString substituted = text;
        // Ids are inserted as four lower-case hex digits; for example, vendor 0x46d becomes
        // "046d".
        substituted.Replace("$VENDOR_ID$", wxString::Format("%04x", unsigned(device->idVendor)));
        substituted.Replace("$PRODUCT_ID$", wxString::Format("%04x", unsigned(device->idProduct)));
        // The prefix is tested on the original text, which has no substitution applied. A text not
        // starting with "onclient" goes to the server with only the vendor and product
        // substituted.
        if (!DeviceUseKeys::startsWithOnClient(text)) {
            postEvent(EVT_SERVER_CUSTOM_EVENT, AddressConnIdStringPayload(device->address, device->connectionId, substituted));
            return;
        }
        substituted.Replace("$ADDRESS$", wxString::Format("%u", device->address));
        // The serial is substituted only once it has passed the check. If it fails, the whole
        // script is dropped rather than stored without it.
        if (substituted.Contains("$SERVER_SERIAL$")) {
            if (!serialSafeInCommand(device->serverSerial)) {
                wxLogWarning("Event script for device %u on connection %u not stored: the server's serial may not "
                             "be put into a command or key",
                             device->address, unsigned(device->connectionId));
                return;
            }
            substituted.Replace("$SERVER_SERIAL$", device->serverSerial);
        }
        postEvent(EVT_STORE_CLIENT_EVENT_SCRIPT,
                  AddressConnIdStringPayload(device->address, device->connectionId, substituted));
    }
}

void LocalApplication::storeCustomEventHandler(wxThreadEvent& event)
{
    AddressConnIdStringPayload request;
    if (!takePayload(event, request))
        return;
    // The text is split at the first '=', so "onClientAfterBind.x=echo a=b" gives the key
    // "onClientAfterBind.x" and the command "echo a=b". Text without '=' is ignored.
    int equals = request.string.Find('=');
    if (equals == wxNOT_FOUND)
        return;
    wxString name = request.string.Left(size_t(equals));
    wxString command = request.string.Mid(size_t(equals) + 1);
    // Only script keys: the text can come from the "EVT" command, and must not write any
    // other configuration entry.
    if (!DeviceUseKeys::validScriptKey(name)) {
        wxLogWarning("Event script key \"%s\" refused: it must be onClientBeforeBind, onClientAfterBind, "
                     "onClientBeforeUnbind or onClientAfterUnbind, optionally followed by \".\" and further "
                     "parts, without \"/\", \"..\" or control characters",
                     name);
        return;
    }
    wxString key = "/Events/" + name;
    // Only the exact command "REMOVE" deletes the entry. The true argument also removes its group
    // once it is empty; any other command is stored as is.
    if (command == "REMOVE") {
        auto locked = config.lock();
        if (locked.get())
            locked->DeleteEntry(key, true);
        return;
    }
    writeConfigString(key, command);
}

void LocalApplication::handlePowerCyclePort(wxThreadEvent& event)
{
    QualifiedAddressPayload target;
    if (!takePayload(event, target))
        return;
    // The power-on first: a port switched off without it would stay off.
    if (delayedPortPower(target.address, target.connectionId))
        postEvent(EVT_PORT_POWER, PortPowerControlPayload(target.address, target.connectionId, false));
}

bool LocalApplication::delayedPortPower(uint32_t address, uint16_t connectionId)
{
    // No key is passed, so repeated power cycles each get their own power-on and none is refused
    // as a duplicate.
    const DelayedEvents::Outcome outcome = delayedEvents.schedule(std::chrono::seconds(1), [address, connectionId] {
        postEvent(EVT_PORT_POWER, PortPowerControlPayload(address, connectionId, true));
    });
    if (outcome == DelayedEvents::Outcome::kScheduled)
        return true;
    serverLines.log(wxLOG_Warning,
                    "Power cycle of the port of device %u on connection %u not done: its power-on could not be "
                    "scheduled (%s)",
                    address, unsigned(connectionId),
                    outcome == DelayedEvents::Outcome::kFull       ? "too many delayed events wait"
                    : outcome == DelayedEvents::Outcome::kNoThread ? "no thread for delayed events"
                                                                   : "shutting down");
    return false;
}
