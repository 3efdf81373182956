#include "ipc/ClientSnapshot.h"

#include <algorithm>
#include <unordered_map>

#include "app/LocalApplication.h"
#include "ipc/DeviceAddress.h"

namespace {

// The five auto-use rule texts of one device; a missing entry reads as empty.
struct AutoUseRules {
    wxString devicePort, device, port, server, all;
};

// The name that stands for a server in configuration keys: its name, or its serial when
// servers are not qualified by name, then "|" and the interface name when interfaces qualify.
wxString serverQualifier(const LocalApplication& application, const ConnectionEvent& c)
{
    wxString qualifier = application.qualifyByName ? c.serverName : c.serverSerial;
    if (application.qualifyByInterface && !c.interfaceName.empty())
        qualifier << "|" << c.interfaceName;
    return qualifier;
}

AutoUseRules readAutoUseRules(LocalApplication& application, const wxString& qualifier, const DeviceEvent& device)
{
    AutoUseRules rules;
    application.readConfigString("/AutoShare/All", rules.all);
    // A "/" would move the key into another group: such a server has no rules of its own.
    if (qualifier.Contains("/"))
        return rules;
    application.readConfigString(wxString::Format("/AutoShare/%s.%d.%d.%u", qualifier, int(device.idProduct),
                                                  int(device.idVendor), device.address),
                                 rules.devicePort);
    application.readConfigString(
        wxString::Format("/AutoShare/%s.%d.%d", qualifier, int(device.idProduct), int(device.idVendor)), rules.device);
    application.readConfigString(wxString::Format("/AutoShare/%s.%u", qualifier, device.address), rules.port);
    application.readConfigString("/AutoShare/" + qualifier, rules.server);
    return rules;
}

AutoUseMatch matchOf(const AutoUseRules& rules)
{
    // Only the exact text "1" is a rule that is on; "0" is one switched off.
    if (rules.all == "1")
        return AutoUseMatch::all;
    if (rules.server == "1")
        return AutoUseMatch::server;
    if (rules.devicePort == "1")
        return AutoUseMatch::devicePort;
    if (rules.device == "1")
        return AutoUseMatch::device;
    if (rules.port == "1")
        return AutoUseMatch::port;
    return AutoUseMatch::notSet;
}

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
    for (ServerSnapshot& server : snapshot.servers) {
        const ConnectionEvent& c = server.connection;
        wxString qualifier = serverQualifier(application, c);
        server.serverRuleOn = readAutoUseRules(application, qualifier, DeviceEvent()).server == "1";
        for (DeviceSnapshot& device : server.devices)
            device.autoUse = matchOf(readAutoUseRules(application, qualifier, device.device));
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
