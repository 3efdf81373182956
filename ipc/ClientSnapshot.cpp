#include "ipc/ClientSnapshot.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "app/LocalApplication.h"
#include "app/use/DeviceUseKeys.h"
#include "ipc/DeviceAddress.h"

namespace {

// The auto-use rules that are on, read as one group: a report looks at five rules for each
// of a thousand devices, and reading them entry by entry cost more than all the rest of the
// report. Keys compare without regard to case, as the configuration file's entry names do.
// A device's own keys are built only for a server that has a device rule at all (a key that
// begins with the server's qualifier and a dot): building them for every device was, even
// so, most of a report's time on the main thread.
class AutoUseRulesOn {
public:
    // What applies to one server's devices.
    struct ServerRules {
        wxString qualifier;
        bool usable = false;
        bool serverOn = false;
        bool deviceRules = false;
    };

    explicit AutoUseRulesOn(LocalApplication& application)
    {
        const wxString group = "/AutoShare";
        for (const auto& entry : application.config.readGroup(group))
            // Only the exact text "1" is a rule that is on; "0" is one switched off.
            if (entry.second == "1")
                keys.push_back((group + "/" + entry.first).Lower());
        std::sort(keys.begin(), keys.end());
        allOn = on(DeviceUseKeys::kAllRule);
    }

    ServerRules forServer(const wxString& qualifier) const
    {
        ServerRules rules;
        rules.qualifier = qualifier;
        rules.usable = DeviceUseKeys::usableInKey(qualifier);
        if (!rules.usable)
            return rules;
        // A server's own rule needs a name that can stand in a key.
        rules.serverOn = !qualifier.empty() && on(DeviceUseKeys::ruleKeys(qualifier, 0, 0, 0).server);
        rules.deviceRules = anyStartsWith(("/AutoShare/" + qualifier + ".").Lower());
        return rules;
    }

    AutoUseMatch matchOf(const ServerRules& server, const DeviceEvent& device) const
    {
        if (allOn)
            return AutoUseMatch::all;
        if (!server.usable)
            return AutoUseMatch::notSet;
        if (server.serverOn)
            return AutoUseMatch::server;
        if (!server.deviceRules)
            return AutoUseMatch::notSet;
        DeviceUseKeys::RuleKeys rule =
            DeviceUseKeys::ruleKeys(server.qualifier, device.idProduct, device.idVendor, device.address);
        if (on(rule.devicePort))
            return AutoUseMatch::devicePort;
        if (on(rule.device))
            return AutoUseMatch::device;
        if (on(rule.port))
            return AutoUseMatch::port;
        return AutoUseMatch::notSet;
    }

private:
    bool on(const wxString& key) const { return std::binary_search(keys.begin(), keys.end(), key.Lower()); }
    bool anyStartsWith(const wxString& prefix) const
    {
        auto first = std::lower_bound(keys.begin(), keys.end(), prefix);
        return first != keys.end() && first->StartsWith(prefix);
    }

    // Lower case, sorted.
    std::vector<wxString> keys;
    bool allOn = false;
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
        const AutoUseRulesOn::ServerRules serverRules =
            rules.forServer(application.getServerQualifier(c.serverName, c.serverSerial, c.interfaceName));
        server.serverRuleOn = serverRules.serverOn;
        for (DeviceSnapshot& device : server.devices)
            device.autoUse = rules.matchOf(serverRules, device.device);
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
