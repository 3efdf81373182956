/*
 * Implements the guard's operations; each one assumes the guard's lock is held. open creates a
 * connection's record or refreshes its snapshot, and updateDevices keeps the record in step with
 * device reports. close removes the record together with every list entry that names the
 * connection. Device lists are bounded per connection and per device. Outstanding uses are keyed
 * by deviceKey, so one connection's uses form a single contiguous key range.
 */
#include "app/ConnectionRecords.h"

#include <algorithm>

#include <wx/log.h>

namespace {

template <class Entry>
void forgetConnection(std::vector<Entry>& list, uint16_t connectionId)
{
    // Removes every entry with the id and keeps the remaining entries in their order.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Entry& entry) { return entry.connectionId == connectionId; }),
               list.end());
}

} // namespace

ConnectionState* ConnectionRecords::Locked::find(uint16_t connectionId)
{
    auto it = records.connections.find(connectionId);
    // The raw pointer is valid only while the guard lives and the record is not closed.
    return it == records.connections.end() ? nullptr : it->second.get();
}

DeviceEvent* ConnectionRecords::Locked::findDevice(ConnectionState& record, uint32_t address, uint16_t connectionId)
{
    for (DeviceEvent& device : record.devices)
        if (device.address == address && device.connectionId == connectionId)
            return &device;
    return nullptr;
}

DeviceEvent* ConnectionRecords::Locked::findDevice(uint32_t address, uint16_t connectionId)
{
    ConnectionState* record = find(connectionId);
    return record ? findDevice(*record, address, connectionId) : nullptr;
}

ConnectionRecords::Locked::DeviceInRecord ConnectionRecords::Locked::findDeviceInRecord(uint32_t address,
                                                                                         uint16_t connectionId)
{
    DeviceInRecord found;
    found.record = find(connectionId);
    found.device = found.record ? findDevice(*found.record, address, connectionId) : nullptr;
    // Clearing the record when the device is missing means callers get both pointers or neither.
    if (!found.device)
        found.record = nullptr;
    return found;
}

ConnectionState& ConnectionRecords::Locked::open(const ConnectionEvent& snapshot)
{
    // For a new id, operator[] inserts a null pointer that is filled just below. An existing
    // record keeps its devices, port names and limit flag; only its snapshot is replaced.
    auto& record = records.connections[snapshot.connectionId];
    if (!record)
        record = std::make_unique<ConnectionState>();
    record->connection = std::make_unique<ConnectionEvent>(snapshot);
    return *record;
}

void ConnectionRecords::Locked::close(uint16_t connectionId)
{
    records.connections.erase(connectionId);
    forgetConnection(records.waiting, connectionId);
    forgetConnection(records.kicked, connectionId);
    forgetConnection(records.pendingPasswords, connectionId);
    // Connection 3, for example, spans keys 0x300000000 to 0x3FFFFFFFF. Taking upper_bound of the
    // largest key includes that key, and no other connection's keys fall inside the range.
    records.outstandingUses.erase(records.outstandingUses.lower_bound(deviceKey(0, connectionId)),
                                  records.outstandingUses.upper_bound(deviceKey(UINT32_MAX, connectionId)));
    forgetConnection(records.passwordsSent, connectionId);
    forgetConnection(records.passwordsRejected, connectionId);
    records.backoff.forgetConnection(connectionId);
}

bool ConnectionRecords::Locked::updateDevices(ConnectionState& record, const DeviceEvent& device)
{
    auto& devices = record.devices;
    auto found = std::find_if(devices.begin(), devices.end(), [&](const DeviceEvent& d) {
        return d.address == device.address && d.connectionId == device.connectionId;
    });
    if (found != devices.end()) {
        // A report with state 0 means the device is gone, so both its entry and its port name are
        // dropped. Any other state replaces the whole entry.
        if (device.state != 0) {
            *found = device;
        } else {
            devices.erase(found);
            record.comPortNames.erase(device.address);
        }
        return true;
    }
    // A removal report for a device that is not in the list changes nothing.
    if (device.state == 0)
        return false;
    // The server decides how many devices it announces; the record does not grow without end.
    if (devices.size() >= kMaxDevicesPerConnection) {
        // The flag lives in the record, so only a record created after close can warn again.
        if (devices.size() == kMaxDevicesPerConnection && !record.deviceLimitLogged) {
            record.deviceLimitLogged = true;
            // Once per connection, and a reverse peer opens connections as often as it likes.
            record.serverLines.log(wxLOG_Warning,
                                   "Connection %u announced more than %u devices; device %u and any further ones "
                                   "are ignored",
                                   unsigned(device.connectionId), unsigned(kMaxDevicesPerConnection),
                                   unsigned(device.address));
        }
        return false;
    }
    devices.push_back(device);
    return true;
}

bool ConnectionRecords::Locked::takeFirst(DeviceList& list, uint32_t address, uint16_t connectionId)
{
    // Only the first equal entry is removed, so any duplicates stay.
    auto found = std::find(list.begin(), list.end(), QualifiedAddressPayload(address, connectionId));
    if (found == list.end())
        return false;
    list.erase(found);
    return true;
}

void ConnectionRecords::Locked::addBounded(DeviceList& list, const QualifiedAddressPayload& device)
{
    // Counts the entries equal to this one: a device that already has 8 entries gets no ninth.
    if (size_t(std::count(list.begin(), list.end(), device)) < kMaxListEntriesPerDevice)
        list.push_back(device);
}

bool ConnectionRecords::Locked::useOutstanding(uint32_t address, uint16_t connectionId,
                                               std::chrono::milliseconds answerTimeout)
{
    auto found = records.outstandingUses.find(deviceKey(address, connectionId));
    if (found == records.outstandingUses.end())
        return false;
    // A zero time means the before-bind scripts are still running, so the use stays outstanding.
    // Otherwise, with a 5000 ms timeout and a send at t, this returns true until t+5s and false
    // after that, while the entry itself stays until it is cleared.
    const auto sentAt = found->second->load();
    return sentAt == std::chrono::steady_clock::time_point() ||
           std::chrono::steady_clock::now() < sentAt + answerTimeout;
}

std::shared_ptr<ConnectionRecords::UseSentAt> ConnectionRecords::Locked::markUseOutstanding(uint32_t address,
                                                                                             uint16_t connectionId)
{
    // The time starts at zero, so the mark holds until the sender stores the real send time.
    // Assigning replaces any earlier mark; its holder keeps the old atomic, but that atomic no
    // longer counts.
    auto sentAt = std::make_shared<UseSentAt>(std::chrono::steady_clock::time_point());
    records.outstandingUses[deviceKey(address, connectionId)] = sentAt;
    return sentAt;
}

void ConnectionRecords::Locked::clearUseOutstanding(uint32_t address, uint16_t connectionId)
{
    records.outstandingUses.erase(deviceKey(address, connectionId));
}
