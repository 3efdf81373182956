// The connection records kept in step with the connections' snapshots and the servers'
// device reports; and the auto-use rules that make the client use a free device without being
// asked.

#include <algorithm>
#include <cstdint>

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/payloads/ClearAutoUsePayload.h"
#include "app/payloads/ConnectionEvent.h"
#include "app/payloads/DeviceEvent.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/use/AutoUseRule.h"

void LocalApplication::handleConnectionEvent(wxThreadEvent& event)
{
    // Skip lets other handlers of this event run as well.
    event.Skip();
    ConnectionEvent snapshot;
    if (!takePayload(event, snapshot))
        return;
    auto records = connections.lock();
    // When either of the bits 0x01 or 0x04 is set, the record is opened or refreshed from the
    // snapshot; with neither bit set, the connection's record is closed.
    if (snapshot.state & (0x01 | 0x04))
        records.open(snapshot);
    else
        records.close(snapshot.connectionId);
}

void LocalApplication::handleDeviceEvent(wxThreadEvent& event)
{
    event.Skip();
    DeviceEvent device;
    if (!takePayload(event, device))
        return;
    auto records = connections.lock();
    ConnectionState* record = records.find(device.connectionId);
    // Nothing more happens for an unknown connection or when updateDevices refuses the report.
    if (!record || !records.updateDevices(*record, device))
        return;
    const uint32_t address = device.address;
    const uint16_t connectionId = device.connectionId;
    // A report with state 0, or with bit 0x02, ends any use still outstanding for this device.
    if (device.state == 0 || (device.state & 0x02))
        records.clearUseOutstanding(address, connectionId);
    if (!(device.state & 0x01))
        return;
    // With both bits set, the device only leaves the waiting list, and no use is posted for it.
    if (device.state & 0x02) {
        records.takeFirst(records.waitingDevices(), address, connectionId);
        return;
    }
    record->comPortNames.erase(address);
    const ConnectionEvent& c = *record->connection;
    const AutoUseRule rule(getServerQualifier(c.serverName, c.serverSerial, c.interfaceName), device);
    // When no auto-use rule is set, only a device the user is already waiting for is used, and it
    // is used at once; otherwise the device is left alone.
    if (rule.match(config) == AutoUseMatch::notSet) {
        if (records.takeFirst(records.waitingDevices(), address, connectionId))
            postEvent(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
        return;
    }
    // A device lost right after its bind is not taken straight back.
    const ReuseBackoff::Decision held = records.reuseBackoff().beforeReuse(
        ConnectionRecords::deviceKey(address, connectionId), std::chrono::steady_clock::now());
    // backoff is whole seconds, and it is 0 when the device was not lost soon after a bind.
    const long backoff = static_cast<long>(held.delay.count());
    if (held.lost)
        record->serverLines.log(wxLOG_Message,
                                "Device %u on connection %u was released %.1f s after its bind; auto-use waits %ld s "
                                "before it takes the device again",
                                address, unsigned(connectionId), std::chrono::duration<double>(held.held).count(),
                                backoff);
    wxString delayText;
    readConfigStringDefault("/General/AutoUseDelaySec", delayText, "0");
    // The configured delay wins when it is non-zero, but never undercuts the backoff. For example,
    // a delay of 5 with a backoff of 10 waits 10 s. A device just taken from this client waits at
    // least 3 s. With no delay and no backoff, the use is posted at once.
    long delay = parseDelaySeconds(delayText);
    if (delay != 0)
        delayedUse(address, connectionId, std::max(delay, backoff));
    else if (records.takeFirst(records.kickedDevices(), address, connectionId))
        delayedUse(address, connectionId, std::max(3L, backoff));  // just taken from this client: not at once
    else if (backoff != 0)
        delayedUse(address, connectionId, backoff);
    else
        postEvent(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
}

void LocalApplication::handleClearAutoUse(wxThreadEvent& event)
{
    ClearAutoUsePayload request;
    // Only the filter "*" is acted on; any other filter is ignored.
    if (!takePayload(event, request) || request.filter != "*")
        return;
    auto locked = config.lock();
    if (!locked.get())
        return;
    // The whole rule group is dropped and the change is flushed to storage straight away.
    locked->DeleteGroup(AutoUseRule::kGroup);
    locked->Flush();
}
