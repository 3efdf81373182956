// Use requests: every road that makes the client use a remote device ends here.

#include <algorithm>
#include <climits>

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/TextReaders.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/use/DeviceUseKeys.h"

wxString LocalApplication::getServerQualifier(const wxString& serverName, const wxString& serverSerial,
                                              const wxString& interfaceName) const
{
    // With qualifyByName off and qualifyByInterface on, serial "S1" on interface "eth0" gives
    // "S1|eth0"; an empty interface name adds nothing and gives "S1".
    wxString qualifier = qualifyByName ? serverName : serverSerial;
    if (qualifyByInterface && !interfaceName.empty())
        qualifier << "|" << interfaceName;
    return qualifier;
}

wxString LocalApplication::qualifierOf(ConnectionRecords::Locked& records, uint16_t connectionId)
{
    ConnectionState* record = records.find(connectionId);
    // An unknown connection, or a record whose connection is not set, yields an empty qualifier
    // instead of failing.
    if (!record || !record->connection)
        return wxString();
    const ConnectionEvent& c = *record->connection;
    return getServerQualifier(c.serverName, c.serverSerial, c.interfaceName);
}

long LocalApplication::parseDelaySeconds(const wxString& text)
{
    long long seconds = 0;
    leadingNumber(text, seconds);
    // A negative number comes back as 0 and anything larger as kMaxDelaySeconds; clamping in long
    // long before the cast keeps a value beyond the range of long from wrapping.
    return static_cast<long>(std::clamp<long long>(seconds, 0, kMaxDelaySeconds));
}

void LocalApplication::delayedUse(uint32_t address, uint16_t connectionId, long seconds)
{
    // The same range is enforced here for callers that did not go through parseDelaySeconds.
    seconds = std::clamp(seconds, 0L, kMaxDelaySeconds);
    // Bit 48 marks a use, so that a key is never 0.
    const uint64_t key = ConnectionRecords::deviceKey(address, connectionId) | uint64_t(1) << 48;
    const DelayedEvents::Outcome outcome =
        delayedEvents.schedule(std::chrono::seconds(seconds),
                               [address, connectionId] {
                                   // When the delay runs out, the use comes back as an
                                   // EVT_USE_DEVICE event rather than being sent directly, so the
                                   // request path runs at that time.
                                   postEvent(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
                               },
                               key);
    // A server that announces device after device can fill the schedule.
    if (outcome == DelayedEvents::Outcome::kFull)
        serverLines.log(wxLOG_Warning, "Delayed use of device %u on connection %u dropped: %lu delayed events wait already",
                        address, unsigned(connectionId), static_cast<unsigned long>(DelayedEvents::kMaxEntries));
    else if (outcome == DelayedEvents::Outcome::kNoThread)
        serverLines.log(wxLOG_Warning, "Delayed use of device %u on connection %u dropped: no thread for delayed events",
                        address, unsigned(connectionId));
}

void LocalApplication::handleUseDeviceRequest(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (!takePayload(event, request))
        return;
    if (!getClientDriver())
        return;

    auto records = connections.lock();
    const auto [record, device] = records.findDeviceInRecord(request.address, request.connectionId);
    if (!device)
        return;
    // A second request for a device whose use was asked for within useAnswerTimeout, and not yet
    // answered, is dropped, which keeps repeated announcements from sending duplicate uses.
    if (records.useOutstanding(request.address, request.connectionId, useAnswerTimeout)) {
        record->serverLines.log(wxLOG_Debug,
                                "Device %u on connection %u was asked for already, waiting for the server's answer",
                                request.address, unsigned(request.connectionId));
        return;
    }
    // sentAt is shared with the lambda below, which stamps it just before the request is posted,
    // after every before-bind script has run.
    auto sentAt = records.markUseOutstanding(request.address, request.connectionId);

    const ConnectionEvent& c = *record->connection;
    wxString qualifier = getServerQualifier(c.serverName, c.serverSerial, c.interfaceName);
    // Every before-bind script that exists runs, most specific first, and only then does the
    // request go to the server.
    std::vector<ScriptRunner::Script> scripts;
    // Unlike the before-unbind path, every key with a configured command is collected, not just
    // the first.
    for (const wxString& key :
         DeviceUseKeys::scriptKeys("onClientBeforeBind", device->idVendor, device->idProduct, request.address, qualifier)) {
        wxString command;
        if (readConfigString(key, command))
            scripts.push_back({key, command});
    }
    scriptRunner.run(std::move(scripts), [request, sentAt] {
        sentAt->store(std::chrono::steady_clock::now());
        postEvent(EVT_PERFORM_USE_DEVICE, request);
    });
}
