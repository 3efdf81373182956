// The application's record of every live connection and of the devices its server announced,
// kept from the connections' snapshots and the servers' device reports; and the auto-use rules
// that make the client use a free device without being asked.

#include <algorithm>
#include <cstdint>

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/payloads/ClearAutoUsePayload.h"
#include "app/payloads/ConnectionEvent.h"
#include "app/payloads/DeviceEvent.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/use/DeviceUseKeys.h"

namespace {

// Removes every entry of the connection; Entry only needs a connectionId member.
template <class Entry>
void forgetConnection(std::vector<Entry>& list, uint16_t connectionId)
{
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Entry& entry) { return entry.connectionId == connectionId; }),
               list.end());
}

// Removes the first entry for the device; false when there is none.
bool takeFirst(std::vector<QualifiedAddressPayload>& list, uint32_t address, uint16_t connectionId)
{
    // Only the first match goes, so a device queued twice stays queued once.
    auto found = std::find(list.begin(), list.end(), QualifiedAddressPayload(address, connectionId));
    if (found == list.end())
        return false;
    list.erase(found);
    return true;
}

} // namespace

void LocalApplication::handleConnectionEvent(wxThreadEvent& event)
{
    // Skip lets other handlers of the event see the snapshot too.
    event.Skip();
    ConnectionEvent snapshot;
    if (!takePayload(event, snapshot))
        return;
    wxMutexLocker lock(connectionsLock);
    // A snapshot with either bit set creates or refreshes the record. Any other state drops the
    // record and every pending entry of that connection.
    if (snapshot.state & (0x01 | 0x04)) {
        // operator[] inserts an empty pointer for a new id, which the next line fills.
        auto& record = connections[snapshot.connectionId];
        if (!record)
            record = std::make_unique<ConnectionState>();
        // Only the connection snapshot is replaced; the device list and log lines of an existing
        // record stay.
        record->connection = std::make_unique<ConnectionEvent>(snapshot);
        return;
    }
    connections.erase(snapshot.connectionId);
    forgetConnection(waitingDevices, snapshot.connectionId);
    forgetConnection(kickedDevices, snapshot.connectionId);
    forgetConnection(pendingPresavedPasswords, snapshot.connectionId);
    // Erases the keys from address 0 to UINT32_MAX of this connection. This depends on
    // outstandingKey ordering all keys of one connection between these two bounds.
    outstandingUses.erase(outstandingUses.lower_bound(outstandingKey(0, snapshot.connectionId)),
                          outstandingUses.upper_bound(outstandingKey(UINT32_MAX, snapshot.connectionId)));
    forgetConnection(presavedPasswordsSent, snapshot.connectionId);
    forgetConnection(rejectedPresavedPasswords, snapshot.connectionId);
    reuseBackoff.forgetConnection(snapshot.connectionId);
}

void LocalApplication::handleDeviceEvent(wxThreadEvent& event)
{
    event.Skip();
    DeviceEvent device;
    if (!takePayload(event, device))
        return;
    wxMutexLocker lock(connectionsLock);
    ConnectionState* record = findRecordLocked(device.connectionId);
    // An event the device list did not take, an unknown device being removed or a device past the
    // limit, changes nothing else.
    if (!record || !updateDeviceListLocked(*record, device))
        return;
    const uint32_t address = device.address;
    const uint16_t connectionId = device.connectionId;
    // A removed device, or one in state 0x02, no longer has a use outstanding.
    if (device.state == 0 || (device.state & 0x02))
        clearUseOutstandingLocked(address, connectionId);
    if (!(device.state & 0x01))
        return;
    // One waiting entry is consumed, so a repeated announcement does not drop a second one.
    if (device.state & 0x02) {
        takeFirst(waitingDevices, address, connectionId);
        return;
    }
    record->comPortNames.erase(address);
    const ConnectionEvent& c = *record->connection;
    // Without a rule, a device is used here only if it was queued as waiting.
    if (!isAutoUsed(getServerQualifier(c.serverName, c.serverSerial, c.interfaceName), device)) {
        if (takeFirst(waitingDevices, address, connectionId))
            postEvent(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
        return;
    }
    // A device lost right after its bind is not taken straight back.
    const ReuseBackoff::Decision held =
        reuseBackoff.beforeReuse(outstandingKey(address, connectionId), std::chrono::steady_clock::now());
    const long backoff = static_cast<long>(held.delay.count());
    if (held.lost)
        record->serverLines.log(wxLOG_Message,
                                "Device %u on connection %u was released %.1f s after its bind; auto-use waits %ld s "
                                "before it takes the device again",
                                address, unsigned(connectionId), std::chrono::duration<double>(held.held).count(),
                                backoff);
    wxString delayText;
    readConfigStringDefault("/General/AutoUseDelaySec", delayText, "0");
    long delay = parseDelaySeconds(delayText);
    // AutoUseDelaySec "5" with a backoff of 10 s waits 10 s. A delay of 0 for a device in the
    // kicked list with no backoff waits 3 s.
    if (delay != 0)
        delayedUse(address, connectionId, std::max(delay, backoff));
    else if (takeFirst(kickedDevices, address, connectionId))
        delayedUse(address, connectionId, std::max(3L, backoff));  // just taken from this client: not at once
    else if (backoff != 0)
        delayedUse(address, connectionId, backoff);
    else
        postEvent(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
}

// Counts as on only the exact text "1" in a field; an empty field is off.
bool LocalApplication::AutoUseRules::anyOn() const
{
    return devicePort == "1" || device == "1" || port == "1" || server == "1" || all == "1";
}

LocalApplication::AutoUseRules LocalApplication::readAutoUseRules(const wxString& qualifier, const DeviceEvent& device)
{
    AutoUseRules rules;
    // With an unusable qualifier only the all rule is read, and the other fields stay empty.
    if (DeviceUseKeys::usableInKey(qualifier)) {
        DeviceUseKeys::RuleKeys keys = DeviceUseKeys::ruleKeys(qualifier, device.idProduct, device.idVendor, device.address);
        readConfigString(keys.devicePort, rules.devicePort);
        readConfigString(keys.device, rules.device);
        readConfigString(keys.port, rules.port);
        if (!qualifier.empty())
            readConfigString(keys.server, rules.server);
    }
    readConfigString(DeviceUseKeys::kAllRule, rules.all);
    return rules;
}

// Checks all, server, port, device, then device-port, and stops at the first entry that is exactly
// "1".
bool LocalApplication::isAutoUsed(const wxString& qualifier, const DeviceEvent& device)
{
    // The widest rule first: a whole announcement burst under "/AutoShare/All" costs one read
    // per device.
    std::vector<wxString> keys{DeviceUseKeys::kAllRule};
    if (DeviceUseKeys::usableInKey(qualifier)) {
        DeviceUseKeys::RuleKeys rule = DeviceUseKeys::ruleKeys(qualifier, device.idProduct, device.idVendor, device.address);
        if (!qualifier.empty())
            keys.push_back(rule.server);
        keys.insert(keys.end(), {rule.port, rule.device, rule.devicePort});
    }
    for (const wxString& key : keys) {
        wxString value;
        if (readConfigString(key, value) && value == "1")
            return true;
    }
    return false;
}

void LocalApplication::handleClearAutoUse(wxThreadEvent& event)
{
    ClearAutoUsePayload request;
    // Only the filter "*" is acted on; any other filter leaves the rules unchanged.
    if (!takePayload(event, request) || request.filter != "*")
        return;
    auto locked = config.lock();
    // If no configuration is available behind the lock, nothing is deleted.
    if (!locked.get())
        return;
    // Deletes every rule of every server and device at once, then writes the change out.
    locked->DeleteGroup("/AutoShare");
    locked->Flush();
}

// The Locked suffix means the caller already holds connectionsLock.
ConnectionState* LocalApplication::findRecordLocked(uint16_t connectionId)
{
    auto it = connections.find(connectionId);
    return it == connections.end() ? nullptr : it->second.get();
}

DeviceEvent* LocalApplication::findDeviceLocked(ConnectionState& record, uint32_t address, uint16_t connectionId)
{
    for (DeviceEvent& device : record.devices)
        if (device.address == address && device.connectionId == connectionId)
            return &device;
    return nullptr;
}

DeviceEvent* LocalApplication::findDeviceLocked(uint32_t address, uint16_t connectionId)
{
    ConnectionState* record = findRecordLocked(connectionId);
    return record ? findDeviceLocked(*record, address, connectionId) : nullptr;
}

// Returns true when the list changed: an existing device updated or removed, or a new one added.
bool LocalApplication::updateDeviceListLocked(ConnectionState& record, const DeviceEvent& device)
{
    auto& devices = record.devices;
    auto found = std::find_if(devices.begin(), devices.end(), [&](const DeviceEvent& d) {
        return d.address == device.address && d.connectionId == device.connectionId;
    });
    if (found != devices.end()) {
        // State 0 means the device is gone, so its entry and its COM port name are dropped.
        if (device.state != 0) {
            *found = device;
        } else {
            devices.erase(found);
            record.comPortNames.erase(device.address);
        }
        return true;
    }
    // A removal for a device the list never held is ignored.
    if (device.state == 0)
        return false;
    // The server decides how many devices it announces; the record does not grow without end.
    if (devices.size() >= kMaxDevicesPerConnection) {
        // deviceLimitLogged keeps this to one warning per record.
        if (devices.size() == kMaxDevicesPerConnection && !record.deviceLimitLogged) {
            record.deviceLimitLogged = true;
            // Once per connection, and a reverse peer opens connections as often as it likes.
            record.serverLines.log(wxLOG_Warning,
                                   "Connection %u announced more than %u devices; device %u and any further ones "
                                   "are ignored",
                                   unsigned(device.connectionId), unsigned(kMaxDevicesPerConnection),
                                   unsigned(device.address));
        }
        return false;
    }
    devices.push_back(device);
    return true;
}
