// The server's answers to use requests: after-bind scripts and saved passwords on success;
// the retry, switching auto-use off, the user's message or a saved password on failure; and
// the devices that wait to be used.

#include <algorithm>

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/Translation.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/BindAckEvent.h"
#include "app/payloads/MessageBoxEvent.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/RequestDevicePasswordPayload.h"
#include "app/use/AutoUseRule.h"
#include "app/use/DeviceUseKeys.h"

namespace {

constexpr int kErrorStyle = 0x204;
// One kind for every box a failed bind shows: one literal, so one address.
const char* const kBindFailureBox = "Bind failure message box";

// Removes every entry equal to the device, not just the first.
void removeEntries(std::vector<QualifiedAddressPayload>& list, const QualifiedAddressPayload& device)
{
    list.erase(std::remove(list.begin(), list.end(), device), list.end());
}

bool contains(const std::vector<QualifiedAddressPayload>& list, const QualifiedAddressPayload& device)
{
    return std::find(list.begin(), list.end(), device) != list.end();
}

} // namespace

void LocalApplication::handleBindAck(wxThreadEvent& event)
{
    BindAckEvent ack;
    if (!takePayload(event, ack))
        return;
    // The lock is a temporary and is released at the end of this statement, before the handlers
    // lock again. The outstanding use is cleared on success and on failure alike.
    connections.lock().clearUseOutstanding(ack.address, ack.connectionId);
    if (ack.errorCode == 0)
        handleBindAckSucceeded(ack);
    else
        handleBindAckFailed(ack);
}

void LocalApplication::handleBindAckSucceeded(const BindAckEvent& ack)
{
    // An acknowledgement for address 0 names no device, so there is nothing to update.
    if (ack.address == 0)
        return;
    auto records = connections.lock();
    QualifiedAddressPayload target(ack.address, ack.connectionId);
    // A successful bind drops both password marks, so a later failure may send the saved password
    // again.
    removeEntries(records.presavedPasswordsSent(), target);
    removeEntries(records.rejectedPresavedPasswords(), target);
    if (DeviceEvent* device = records.findDevice(ack.address, ack.connectionId)) {
        // Records when this device was bound, for the reuse backoff that handleDeviceEvent
        // consults when the device is announced free again.
        records.reuseBackoff().bound(ConnectionRecords::deviceKey(ack.address, ack.connectionId),
                                     std::chrono::steady_clock::now());
        ScriptRunner::Script script;
        // Runs the first configured after-bind script, and only for a device the record still
        // lists.
        if (firstScript(DeviceUseKeys::scriptKeys("onClientAfterBind", device->idVendor, device->idProduct,
                                                  ack.address, qualifierOf(records, ack.connectionId)),
                        script))
            executeClientHook(script.key, script.command);
    }
    // Called even when the device is no longer in the record.
    commitPresavedPassword(records, ack.address, ack.connectionId);
}

void LocalApplication::handleBindAckFailed(const BindAckEvent& ack)
{
    if (ack.address == 0) {
        postServerMessageBox(ack.connectionId, kBindFailureBox,
                             wxString::Format(translateKey("ERROR_USING_DEVICE"), ""), kErrorStyle);
        return;
    }
    const int code = ack.errorCode;
    const QualifiedAddressPayload target(ack.address, ack.connectionId);
    // Stays notSet when the device is unknown or no rule is on. It is read after the lock is
    // released, as are host and product.
    AutoUseMatch inForce = AutoUseMatch::notSet;
    wxString host, product;
    {
        auto records = connections.lock();
        const auto [record, device] = records.findDeviceInRecord(ack.address, ack.connectionId);
        // A saved password that the server turned down is not sent again: the next failure
        // asks the user instead, so a wrong saved password cannot loop.
        ConnectionRecords::DeviceList& sent = records.presavedPasswordsSent();
        ConnectionRecords::DeviceList& rejected = records.rejectedPresavedPasswords();
        // The mark is added only when a saved password was sent for this device and only once. The
        // sent mark is dropped on every failure.
        if (code == 7 && contains(sent, target) && !contains(rejected, target))
            rejected.push_back(target);
        removeEntries(sent, target);
        if (device) {
            const ConnectionEvent& c = *record->connection;
            host = c.host;
            product = device->product;
            const AutoUseRule rule(getServerQualifier(c.serverName, c.serverSerial, c.interfaceName), *device);
            // Reads the rules entry by entry from the configuration, widest first.
            inForce = rule.match(config);
            if (inForce != AutoUseMatch::notSet) {
                // Error 1 with a rule in force is retried without showing a box. A delay text that
                // parses to 0 becomes 2 s, so "0" retries after 2 s.
                if (code == 1) {
                    wxString text;
                    readConfigStringDefault("/General/RetryAutoUseDelaySec", text, "2");
                    long seconds = parseDelaySeconds(text);
                    delayedUse(ack.address, ack.connectionId, seconds == 0 ? 2 : seconds);
                    record->serverLines.log(wxLOG_Message,
                                            "Retrying to use device at address %u on server %s (%s:%u), the previous "
                                            "bind failed with an error (see server log)",
                                            ack.address, c.serverName, c.host, unsigned(c.port));
                    return;
                }
                // With error 6 or 7 and a saved password, the rules stay on because the switch
                // below sends that password.
                bool passwordSaved =
                    (code == 6 || code == 7) && !findPresavedPassword(records, ack.address, ack.connectionId).empty();
                // Not authorized for this device: the server's and the all-devices rule stay,
                // for the server's other devices.
                if (!passwordSaved)
                    rule.switchOff(config, code == 4 ? AutoUseRule::Reach::deviceKinds : AutoUseRule::Reach::allKinds);
            }
        }
    }

    // Only errors 1, 4, 6 and 7 reach the user. Error 1 arrives here only when no rule was in
    // force, because the retry path returned.
    switch (code) {
    case 1:
        postServerMessageBox(ack.connectionId, kBindFailureBox,
                             wxString::Format(translateKey("ERROR_USING_DEVICE"), ""), kErrorStyle);
        break;
    case 4:
        // A refusal caused by the all or server rule goes to the server's log lines instead of a
        // message box.
        if (inForce == AutoUseMatch::all || inForce == AutoUseMatch::server) {
            auto records = connections.lock();
            if (ConnectionState* record = records.find(ack.connectionId))
                record->serverLines.logText(
                    "Unauthorized auto-use", wxLOG_Message,
                    wxString::Format(translateKey("UNAUTHORIZED_AUTO_USE_HUB_DEVICE"), host, product));
        } else {
            postServerMessageBox(ack.connectionId, kBindFailureBox, translateKey("NOT_AUTHORIZED"), kErrorStyle);
        }
        break;
    case 6:
    case 7: {
        wxString password = findPresavedPassword(ack.address, ack.connectionId);
        // Without a saved password the user is asked, and the payload's last argument is true when
        // the error was 7.
        if (password.empty()) {
            postEvent(EVT_REQUEST_DEVICE_PASSWORD, RequestDevicePasswordPayload(ack.address, ack.connectionId, code == 7));
            break;
        }
        {
            auto records = connections.lock();
            // The sent mark lets a later error 7 for this device be recognised as a rejection of
            // the saved password.
            if (!contains(records.presavedPasswordsSent(), target))
                records.presavedPasswordsSent().push_back(target);
            if (ConnectionState* record = records.find(ack.connectionId))
                record->serverLines.log(wxLOG_Message, "Sending presaved password for device %u on connection %u",
                                        ack.address, unsigned(ack.connectionId));
        }
        postEvent(EVT_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(ack.address, ack.connectionId, password));
        password.clear();
        break;
    }
    default:
        break;
    }
}

void LocalApplication::postServerMessageBox(uint16_t connectionId, const char* kind, const wxString& text, int style)
{
    // admit decides, per kind, whether this box is shown, and reports how many were held back.
    // That count is added to the text of the next box that is shown.
    unsigned long suppressed = 0;
    {
        auto records = connections.lock();
        // Without a record the connection is gone, and with it the server that could repeat this.
        ConnectionState* record = records.find(connectionId);
        if (record && !record->serverLines.admit(kind, suppressed))
            return;
    }
    postEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX,
              MessageBoxEvent(text + RateLimitedLog::suppressedSuffix(suppressed), style));
}

void LocalApplication::handleDeviceBound(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (!takePayload(event, device))
        return;
    auto records = connections.lock();
    // Clears the outstanding use before the device is queued in the waiting list.
    records.clearUseOutstanding(device.address, device.connectionId);
    // Only devices the server announced, and a bounded number of entries each: the server
    // decides how often it answers this way.
    if (records.findDevice(device.address, device.connectionId))
        records.addBounded(records.waitingDevices(), device);
}
