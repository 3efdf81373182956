// Releasing devices: one, those of some or all servers, or every device this client holds;
// and the server's answer, which tells when a device was taken away from this client.

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/TextReaders.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/StringPayload.h"
#include "app/payloads/UnbindAckEvent.h"
#include "app/use/DeviceUseKeys.h"

namespace {

bool heldHere(const DeviceEvent& device)
{
    return device.boundConnectionUUID == device.connectionUUID;
}

// Whether the filter of "STOP USING ALL" names this connection: empty names every one; a
// Farreach address none; a text without ":" the host; otherwise host and decimal port, cut at
// the last ":".
bool filterMatches(const wxString& filter, const ConnectionEvent& c)
{
    if (filter.empty())
        return true;
    if (isFarreachAddress(filter))
        return false;
    wxString host, portText;
    if (!splitAtLastColon(filter, host, portText))
        return c.host == filter;
    long port = 0;
    if (portText.empty() || !portText.ToLong(&port, 10))
        return false;
    return c.host == host && long(c.port) == port;
}

} // namespace

void LocalApplication::handleStopUsingDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (!takePayload(event, request))
        return;
    const bool mayForce = adminMode || daemon;
    auto post = [request] { postEvent(EVT_PERFORM_STOP_USING_DEVICE, request); };

    wxMutexLocker lock(connectionsLock);
    ConnectionState* record = findRecordLocked(request.connectionId);
    if (!record) {
        if (mayForce)
            post();
        return;
    }
    const ConnectionEvent& c = *record->connection;
    DeviceEvent* device = findDeviceLocked(*record, request.address, request.connectionId);
    if (device && heldHere(*device)) {
        // The rules that would take the device straight back are switched off.
        wxString qualifier = getServerQualifier(c.serverName, device->serverSerial, c.interfaceName);
        std::vector<wxString> ruleKeys;
        if (DeviceUseKeys::usableInKey(qualifier)) {
            DeviceUseKeys::RuleKeys keys = DeviceUseKeys::ruleKeys(qualifier, device->idProduct, device->idVendor,
                                                                   device->address);
            ruleKeys = {keys.devicePort, keys.device, keys.port};
            if (!qualifier.empty())
                ruleKeys.push_back(keys.server);
        }
        ruleKeys.push_back(DeviceUseKeys::kAllRule);
        for (const wxString& key : ruleKeys) {
            wxString value;
            if (readConfigString(key, value) && value == "1")
                writeConfigString(key, "0");
        }
    } else if (!mayForce) {
        return;
    }
    ScriptRunner::Script script;
    if (device &&
        firstScriptLocked(DeviceUseKeys::scriptKeys("onClientBeforeUnbind", device->idVendor, device->idProduct,
                                                    device->address,
                                                    getServerQualifier(c.serverName, c.serverSerial, c.interfaceName)),
                          script)) {
        scriptRunner.run({script}, post);
        return;
    }
    post();
}

void LocalApplication::handleStopUsingAll(wxThreadEvent& event)
{
    StringPayload filter;
    if (!takePayload(event, filter))
        return;
    wxMutexLocker lock(connectionsLock);
    for (auto& [id, record] : connections) {
        const ConnectionEvent& c = *record->connection;
        if (!filterMatches(filter.string, c))
            continue;
        for (const DeviceEvent& device : record->devices)
            if (device.state & 0x01)
                postEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(device.address, c.connectionId));
    }
}

void LocalApplication::handleStopUsingAllLocal(wxThreadEvent&)
{
    wxMutexLocker lock(connectionsLock);
    for (auto& [id, record] : connections)
        for (const DeviceEvent& device : record->devices)
            if ((device.state & 0x01) && heldHere(device))
                postEvent(EVT_PERFORM_STOP_USING_DEVICE,
                          QualifiedAddressPayload(device.address, record->connection->connectionId));
}

void LocalApplication::handleUnbindAck(wxThreadEvent& event)
{
    UnbindAckEvent ack;
    if (!takePayload(event, ack))
        return;
    wxMutexLocker lock(connectionsLock);
    ConnectionState* record = findRecordLocked(ack.connectionId);
    DeviceEvent* device = record ? findDeviceLocked(*record, ack.address, ack.connectionId) : nullptr;
    if (!device)
        return;
    if (ack.status == 2 && heldHere(*device)) {
        record->serverLines.log(wxLOG_Message, "You were just kicked off '%s'", device->product);
        QualifiedAddressPayload kicked(ack.address, ack.connectionId);
        // Bounded: the server decides how often it says so.
        if (size_t(std::count(kickedDevices.begin(), kickedDevices.end(), kicked)) < kMaxListEntriesPerDevice)
            kickedDevices.push_back(kicked);
    }
    ScriptRunner::Script script;
    if (firstScriptLocked(DeviceUseKeys::scriptKeys("onClientAfterUnbind", device->idVendor, device->idProduct,
                                                    ack.address, qualifierOfLocked(ack.connectionId)),
                          script))
        executeClientHook(script.key, script.command);
}
