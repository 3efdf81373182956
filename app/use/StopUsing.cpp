// Releasing devices: one, those of some or all servers, or every device this client holds;
// and the server's answer, which tells when a device was taken away from this client.

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/TextReaders.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/StringPayload.h"
#include "app/payloads/UnbindAckEvent.h"
#include "app/use/AutoUseRule.h"
#include "app/use/DeviceUseKeys.h"

namespace {

// Whether the filter of "STOP USING ALL" names this connection: empty names every one; a
// Farreach address none; a text without ":" the host; otherwise host and decimal port, cut at
// the last ":".
bool filterMatches(const wxString& filter, const ConnectionEvent& c)
{
    // An empty filter selects every connection, so a STOP USING ALL with no argument walks all
    // servers.
    if (filter.empty())
        return true;
    if (isFarreachAddress(filter))
        return false;
    wxString host, portText;
    if (!splitAtLastColon(filter, host, portText))
        return c.host == filter;
    long port = 0;
    // A trailing ":" leaves the port text empty, and text such as "12x" fails ToLong, so both
    // match no connection rather than any port on that host.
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
    // Admin mode or daemon mode lets a stop go ahead for a connection or device this client cannot
    // find or does not hold.
    const bool mayForce = adminMode || daemon;
    // The lambda holds its own copy of the request, so the same stop can be posted either after a
    // before-unbind script or directly below.
    auto post = [request] { postEvent(EVT_PERFORM_STOP_USING_DEVICE, request); };

    auto records = connections.lock();
    ConnectionState* record = records.find(request.connectionId);
    // With no record for the connection there is no device to look up, so only a forced stop is
    // posted, with no rule changes and no script.
    if (!record) {
        if (mayForce)
            post();
        return;
    }
    const ConnectionEvent& c = *record->connection;
    DeviceEvent* device = records.findDevice(*record, request.address, request.connectionId);
    // Only a device this client holds gets its auto-use rules switched off; a device that is
    // missing or held elsewhere is stopped only when forced.
    if (device && device->heldByThisClient()) {
        // The rules that would take the device straight back are switched off.
        AutoUseRule(getServerQualifier(c.serverName, device->serverSerial, c.interfaceName), *device)
            .switchOffWhereOn(config);
    } else if (!mayForce) {
        return;
    }
    ScriptRunner::Script script;
    // The before-unbind script is looked up only when the device is known, and only the first key
    // with a script is used; the stop is then posted once that script has run instead of at once.
    if (device &&
        firstScript(DeviceUseKeys::scriptKeys("onClientBeforeUnbind", device->idVendor, device->idProduct,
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
    auto records = connections.lock();
    // The lock is held for the whole walk, and each matching device with bit 0x01 of its state set
    // gets its own perform-stop event; unlike handleStopUsingAllLocal, it does not check whether
    // the device is held by this client.
    for (auto& [id, record] : records.all()) {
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
    auto records = connections.lock();
    // Goes over every connection with no filter, but posts a stop only for a device that has bit
    // 0x01 of its state set and is held by this client.
    for (auto& [id, record] : records.all())
        for (const DeviceEvent& device : record->devices)
            if ((device.state & 0x01) && device.heldByThisClient())
                postEvent(EVT_PERFORM_STOP_USING_DEVICE,
                          QualifiedAddressPayload(device.address, record->connection->connectionId));
}

void LocalApplication::handleUnbindAck(wxThreadEvent& event)
{
    UnbindAckEvent ack;
    if (!takePayload(event, ack))
        return;
    auto records = connections.lock();
    const auto [record, device] = records.findDeviceInRecord(ack.address, ack.connectionId);
    // An ack for a device no longer in the records is dropped, together with its after-unbind
    // script.
    if (!device)
        return;
    // Status 2 on a device this client held is treated as the device being taken away: it is
    // logged on that connection, and its address is kept in the bounded list of kicked devices.
    if (ack.status == 2 && device->heldByThisClient()) {
        record->serverLines.log(wxLOG_Message, "You were just kicked off '%s'", device->product);
        records.addBounded(records.kickedDevices(), QualifiedAddressPayload(ack.address, ack.connectionId));
    }
    // This runs for every ack that finds its device, whatever its status, through the first
    // after-unbind key that has a script.
    ScriptRunner::Script script;
    if (firstScript(DeviceUseKeys::scriptKeys("onClientAfterUnbind", device->idVendor, device->idProduct,
                                              ack.address, qualifierOf(records, ack.connectionId)),
                    script))
        executeClientHook(script.key, script.command);
}
