// Device address texts resolved against the live connections.

#include "app/LocalApplication.h"
#include "ipc/DeviceAddress.h"
#include "ipc/IPCServer.h"

bool IPCServer::parseQualifiedAddress(const wxString& text, uint32_t& address, uint16_t& connectionId)
{
    DeviceAddressText parsed;
    if (!splitDeviceAddressText(text, parsed))
        return false;
    if (parsed.plain) {
        address = parsed.address;
        connectionId = parsed.connectionId;
        return true;
    }
    auto records = application->connections.lock();
    if (!records.ok())
        return false;
    // Two servers may report one host name; which of them a qualifier named would then be
    // chance, so such a name names neither. The reports print plain numbers for their devices.
    int matches = 0;
    uint16_t match = 0;
    for (const auto& entry : records.all()) {
        const ConnectionEvent* connection = entry.second->connection.get();
        if (!connection || connection->hostname != parsed.qualifier)
            continue;
        match = connection->connectionId;
        ++matches;
    }
    if (matches != 1)
        return false;
    address = parsed.address;
    connectionId = match;
    return true;
}
