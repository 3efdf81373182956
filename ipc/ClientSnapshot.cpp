/*
 * Copies connection records into plain snapshots for the reports. Each take function locks
 * application.connections, checks the lock with ok(), copies what it needs and lets the lock go
 * when records leaves scope. takeClientSnapshot then sorts by connection id and asks the auto-use
 * rules and the connection manager only after the lock is released. hostnameUses counts host names
 * across all records, so that a printed address can fall back to the plain number when a name is
 * shared.
 */
#include "ipc/ClientSnapshot.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "app/LocalApplication.h"
#include "app/use/AutoUseRulesOn.h"
#include "ipc/DeviceAddress.h"

namespace {

// How many records report each host name.
std::unordered_map<wxString, int, wxStringHash, wxStringEqual> hostnameUses(const ConnectionRecords::Locked& records)
{
    // Records without a connection are skipped, so only host names of records that have one are
    // counted.
    std::unordered_map<wxString, int, wxStringHash, wxStringEqual> uses;
    for (const auto& entry : records.all())
        if (entry.second->connection)
            ++uses[entry.second->connection->hostname];
    return uses;
}

} // namespace

wxString ServerSnapshot::printedAddress(uint32_t deviceAddress) const
{
    return formatDeviceAddress(connection.hostname, hostnameShared, connection.connectionId, deviceAddress);
}

ClientSnapshot takeClientSnapshot(LocalApplication& application, bool withPeerAddresses)
{
    ClientSnapshot snapshot;
    {
        auto records = application.connections.lock();
        if (!records.ok())
            return snapshot;
        auto uses = hostnameUses(records);
        snapshot.servers.reserve(records.all().size());
        for (const auto& entry : records.all()) {
            const ConnectionState& record = *entry.second;
            if (!record.connection)
                continue;
            ServerSnapshot server;
            server.connection = *record.connection;
            // Example: two records reporting nas.local give a count of 2, so both servers print
            // plain addresses.
            server.hostnameShared = uses[server.connection.hostname] > 1;
            server.devices.resize(record.devices.size());
            for (size_t i = 0; i < record.devices.size(); ++i) {
                DeviceSnapshot& device = server.devices[i];
                device.device = record.devices[i];
                auto name = record.comPortNames.find(device.device.address);
                // Port names are keyed by device address within this one record.
                device.hasComPortName = name != record.comPortNames.end();
                if (device.hasComPortName)
                    device.comPortName = name->second;
            }
            snapshot.servers.push_back(std::move(server));
        }
    }
    // The order of records.all() is not relied on; sorting by connection id makes two reports of
    // unchanged records read the same.
    std::sort(snapshot.servers.begin(), snapshot.servers.end(), [](const ServerSnapshot& a, const ServerSnapshot& b) {
        return a.connection.connectionId < b.connection.connectionId;
    });
    const AutoUseRulesOn rules(application.config);
    for (ServerSnapshot& server : snapshot.servers) {
        const ConnectionEvent& c = server.connection;
        const AutoUseRulesOn::Server serverRules =
            rules.forServer(application.getServerQualifier(c.serverName, c.serverSerial, c.interfaceName));
        server.serverRuleOn = serverRules.serverRuleOn();
        for (DeviceSnapshot& device : server.devices)
            device.autoUse = serverRules.match(device.device);
        if (withPeerAddresses)
            server.peerAddress = application.getConnectionIpAsString(c.connectionId);
    }
    return snapshot;
}

bool takeDeviceSnapshot(LocalApplication& application, uint16_t connectionId, uint32_t address,
                        ServerSnapshot& server)
{
    auto records = application.connections.lock();
    if (!records.ok())
        return false;
    ConnectionState* record = records.find(connectionId);
    if (!record || !record->connection)
        return false;
    const DeviceEvent* device = records.findDevice(*record, address, connectionId);
    if (!device)
        return false;
    server.connection = *record->connection;
    // The host-name count runs over all records, not only this one, so the single device prints
    // the same address as in a full client snapshot.
    server.hostnameShared = hostnameUses(records)[server.connection.hostname] > 1;
    server.devices.assign(1, DeviceSnapshot());
    server.devices.front().device = *device;
    return true;
}

bool takeServerSnapshot(LocalApplication& application, const wxString& serverName, ConnectionEvent& connection)
{
    auto records = application.connections.lock();
    if (!records.ok())
        return false;
    // Of two servers with one name, the one with the lowest connection id, so that the answer
    // does not change from one request to the next.
    const ConnectionEvent* found = nullptr;
    for (const auto& entry : records.all()) {
        const ConnectionEvent* candidate = entry.second->connection.get();
        if (candidate && candidate->serverName == serverName &&
            (!found || candidate->connectionId < found->connectionId))
            found = candidate;
    }
    if (!found)
        return false;
    // Copied while the lock is still held, since found points into the records.
    connection = *found;
    return true;
}
