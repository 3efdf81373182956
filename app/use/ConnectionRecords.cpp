// The application's record of every live connection and of the devices its server announced,
// kept from the connections' snapshots and the servers' device reports.

#include <algorithm>

#include <wx/log.h>

#include "app/LocalApplication.h"
#include "app/payloads/ConnectionEvent.h"
#include "app/payloads/DeviceEvent.h"

namespace {

template <class Entry>
void forgetConnection(std::vector<Entry>& list, uint16_t connectionId)
{
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Entry& entry) { return entry.connectionId == connectionId; }),
               list.end());
}

} // namespace

void LocalApplication::handleConnectionEvent(wxThreadEvent& event)
{
    event.Skip();
    ConnectionEvent snapshot;
    if (!takePayload(event, snapshot))
        return;
    wxMutexLocker lock(connectionsLock);
    if (snapshot.state & (0x01 | 0x04)) {
        auto& record = connections[snapshot.connectionId];
        if (!record)
            record = std::make_unique<ConnectionState>();
        record->connection = std::make_unique<ConnectionEvent>(snapshot);
        return;
    }
    connections.erase(snapshot.connectionId);
    forgetConnection(waitingDevices, snapshot.connectionId);
    forgetConnection(kickedDevices, snapshot.connectionId);
    forgetConnection(pendingPresavedPasswords, snapshot.connectionId);
}

void LocalApplication::handleDeviceEvent(wxThreadEvent& event)
{
    event.Skip();
    DeviceEvent device;
    if (!takePayload(event, device))
        return;
    wxMutexLocker lock(connectionsLock);
    ConnectionState* record = findRecordLocked(device.connectionId);
    if (!record)
        return;
    updateDeviceListLocked(*record, device);
}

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

bool LocalApplication::updateDeviceListLocked(ConnectionState& record, const DeviceEvent& device)
{
    auto& devices = record.devices;
    auto found = std::find_if(devices.begin(), devices.end(), [&](const DeviceEvent& d) {
        return d.address == device.address && d.connectionId == device.connectionId;
    });
    if (found != devices.end()) {
        if (device.state != 0) {
            *found = device;
        } else {
            devices.erase(found);
            record.comPortNames.erase(device.address);
        }
        return true;
    }
    if (device.state == 0)
        return false;
    // The server decides how many devices it announces; the record does not grow without end.
    if (devices.size() >= kMaxDevicesPerConnection) {
        if (devices.size() == kMaxDevicesPerConnection && !record.deviceLimitLogged) {
            record.deviceLimitLogged = true;
            wxLogWarning("Connection %u announced more than %u devices; device %u and any further ones are ignored",
                         unsigned(device.connectionId), unsigned(kMaxDevicesPerConnection), unsigned(device.address));
        }
        return false;
    }
    devices.push_back(device);
    return true;
}
