#include "ipc/ClientSnapshot.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "app/LocalApplication.h"
#include "app/use/DeviceUseKeys.h"
#include "ipc/DeviceAddress.h"

namespace {

// The auto-use rules that are on, read as one group: a report looks at five rules for each
// of a thousand devices, and reading them entry by entry cost more than all the rest of the
// report. Keys compare without regard to case, as the configuration file's entry names do.
class AutoUseRulesOn {
public:
    explicit AutoUseRulesOn(LocalApplication& application)
    {
        const wxString group = "/AutoShare";
        for (const auto& entry : application.config.readGroup(group))
            // Only the exact text "1" is a rule that is on; "0" is one switched off.
            if (entry.second == "1")
                keys.insert((group + "/" + entry.first).Lower());
    }

    bool server(const wxString& qualifier) const
    {
        return qualified(qualifier) && on(DeviceUseKeys::ruleKeys(qualifier, 0, 0, 0).server);
    }

    AutoUseMatch matchOf(const wxString& qualifier, const DeviceEvent& device) const
    {
        if (on(DeviceUseKeys::kAllRule))
            return AutoUseMatch::all;
        if (!DeviceUseKeys::usableInKey(qualifier))
            return AutoUseMatch::notSet;
        DeviceUseKeys::RuleKeys rule = DeviceUseKeys::ruleKeys(qualifier, device.idProduct, device.idVendor, device.address);
        if (qualified(qualifier) && on(rule.server))
            return AutoUseMatch::server;
        if (on(rule.devicePort))
            return AutoUseMatch::devicePort;
        if (on(rule.device))
            return AutoUseMatch::device;
        if (on(rule.port))
            return AutoUseMatch::port;
        return AutoUseMatch::notSet;
    }

private:
    // A server's own rule needs a name that can stand in a key.
    static bool qualified(const wxString& qualifier)
    {
        return !qualifier.empty() && DeviceUseKeys::usableInKey(qualifier);
    }
    bool on(const wxString& key) const { return !keys.empty() && keys.count(key.Lower()) != 0; }

    std::unordered_set<wxString, wxStringHash, wxStringEqual> keys;
};

// Under connectionsLock: how many records report each host name.
std::unordered_map<wxString, int, wxStringHash, wxStringEqual> hostnameUsesLocked(LocalApplication& application)
{
    std::unordered_map<wxString, int, wxStringHash, wxStringEqual> uses;
    for (const auto& entry : application.connections)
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
        wxMutexLocker lock(application.connectionsLock);
        if (!lock.IsOk())
            return snapshot;
        auto uses = hostnameUsesLocked(application);
        snapshot.servers.reserve(application.connections.size());
        for (const auto& entry : application.connections) {
            const ConnectionState& record = *entry.second;
            if (!record.connection)
                continue;
            ServerSnapshot server;
            server.connection = *record.connection;
            server.hostnameShared = uses[server.connection.hostname] > 1;
            server.devices.resize(record.devices.size());
            for (size_t i = 0; i < record.devices.size(); ++i) {
                DeviceSnapshot& device = server.devices[i];
                device.device = record.devices[i];
                auto name = record.comPortNames.find(device.device.address);
                device.hasComPortName = name != record.comPortNames.end();
                if (device.hasComPortName)
                    device.comPortName = name->second;
            }
            snapshot.servers.push_back(std::move(server));
        }
    }
    std::sort(snapshot.servers.begin(), snapshot.servers.end(), [](const ServerSnapshot& a, const ServerSnapshot& b) {
        return a.connection.connectionId < b.connection.connectionId;
    });
    AutoUseRulesOn rules(application);
    for (ServerSnapshot& server : snapshot.servers) {
        const ConnectionEvent& c = server.connection;
        wxString qualifier = application.getServerQualifier(c.serverName, c.serverSerial, c.interfaceName);
        server.serverRuleOn = rules.server(qualifier);
        for (DeviceSnapshot& device : server.devices)
            device.autoUse = rules.matchOf(qualifier, device.device);
        if (withPeerAddresses)
            server.peerAddress = application.getConnectionIpAsString(c.connectionId);
    }
    return snapshot;
}

bool takeDeviceSnapshot(LocalApplication& application, uint16_t connectionId, uint32_t address,
                        ServerSnapshot& server)
{
    wxMutexLocker lock(application.connectionsLock);
    if (!lock.IsOk())
        return false;
    ConnectionState* record = application.findRecordLocked(connectionId);
    if (!record || !record->connection)
        return false;
    const DeviceEvent* device = application.findDeviceLocked(*record, address, connectionId);
    if (!device)
        return false;
    server.connection = *record->connection;
    server.hostnameShared = hostnameUsesLocked(application)[server.connection.hostname] > 1;
    server.devices.assign(1, DeviceSnapshot());
    server.devices.front().device = *device;
    return true;
}

bool takeServerSnapshot(LocalApplication& application, const wxString& serverName, ConnectionEvent& connection)
{
    wxMutexLocker lock(application.connectionsLock);
    if (!lock.IsOk())
        return false;
    // Of two servers with one name, the one with the lowest connection id, so that the answer
    // does not change from one request to the next.
    const ConnectionEvent* found = nullptr;
    for (const auto& entry : application.connections) {
        const ConnectionEvent* candidate = entry.second->connection.get();
        if (candidate && candidate->serverName == serverName &&
            (!found || candidate->connectionId < found->connectionId))
            found = candidate;
    }
    if (!found)
        return false;
    connection = *found;
    return true;
}
