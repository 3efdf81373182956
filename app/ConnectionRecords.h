#pragma once

// The application's record of every live connection (its latest snapshot, the devices its
// server announced, their port names) and the per-device lists that go with them, all under
// one lock that this type owns. Nothing of it can be reached without that lock: lock() returns
// a Locked guard that holds it for as long as the guard lives, and every record, list and
// operation is a member of the guard. Pointers and references a guard hands out are never
// kept past it.
//
// Threads and locks: any thread may take the lock; today the takers are the main thread's
// handlers and the reports and device-address lookups of the control commands, which the
// command dispatcher runs on the main thread too.
//
// The lock order of the program, outer to inner: this lock; the connection manager's map lock
// (ConnectionManager.h); the locks of one Connection (Connection.h); the configuration's lock
// (ConfigStore.h), which is innermost: a new Connection reads its ping settings under the map
// lock, and a connect reads the TLS settings under the connection's transportLock. No lock is
// taken while a later one in this order is held. This lock is not recursive: code that holds a guard passes it on (functions that need the records
// under the caller's lock take a Locked&); a function that takes the lock itself says so and
// is never called with a guard held. The event scripts' thread and the delayed-use thread
// never take it; the one thing they touch is the send time of an outstanding use, an atomic
// they share with the list through its shared_ptr.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <wx/thread.h>

#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/ConnectionState.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/use/ReuseBackoff.h"

class ConnectionRecords {
public:
    // In connection-id order, so that every walk (a name that two servers share, STOP USING
    // ALL, the reports) goes the same way whatever order the connections came in.
    using Map = std::map<uint16_t, std::unique_ptr<ConnectionState>>;
    using DeviceList = std::vector<QualifiedAddressPayload>;
    // When a use request left for the server; zero while its before-bind scripts run.
    using UseSentAt = std::atomic<std::chrono::steady_clock::time_point>;

    // Devices one connection's record holds at most; a server that announces more has the
    // rest ignored.
    static constexpr size_t kMaxDevicesPerConnection = 4096;
    // Entries one device may have in the waiting or the kicked list.
    static constexpr size_t kMaxListEntriesPerDevice = 8;

    // One key per device of every connection, the connection id above the address, so that a
    // connection's devices are one range of keys.
    static uint64_t deviceKey(uint32_t address, uint16_t connectionId)
    {
        return (uint64_t(connectionId) << 32) | address;
    }

    class Locked;
    // Takes the lock and holds it until the guard is gone.
    Locked lock();

private:
    wxMutex mutex;
    Map connections;
    DeviceList waiting;
    DeviceList kicked;
    std::vector<AddressConnIdStringPayload> pendingPasswords;
    DeviceList passwordsSent;
    DeviceList passwordsRejected;
    std::map<uint64_t, std::shared_ptr<UseSentAt>> outstandingUses;
    ReuseBackoff backoff;
};

class ConnectionRecords::Locked {
public:
    explicit Locked(ConnectionRecords& records) : lock(records.mutex), records(records) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // False when the lock could not be taken (this thread holds it already); nothing may be
    // touched then.
    bool ok() const { return lock.IsOk(); }

    // --- The records ---
    const Map& all() const { return records.connections; }
    // The record of a connection; null when there is none.
    ConnectionState* find(uint16_t connectionId);
    // The first device of a record with that address and connection id; null when there is
    // none.
    DeviceEvent* findDevice(ConnectionState& record, uint32_t address, uint16_t connectionId);
    DeviceEvent* findDevice(uint32_t address, uint16_t connectionId);
    // A device together with the record that holds it; both null when either is missing.
    struct DeviceInRecord {
        ConnectionState* record = nullptr;
        DeviceEvent* device = nullptr;
    };
    DeviceInRecord findDeviceInRecord(uint32_t address, uint16_t connectionId);
    // A live snapshot of a connection: its record, made on its first, holds it from now on;
    // the devices and port names stay.
    ConnectionState& open(const ConnectionEvent& snapshot);
    // The connection is gone: its record goes, and with it every entry of it in every list.
    void close(uint16_t connectionId);
    // Keeps the record's device list in step with one device report; false when the report
    // changed nothing.
    bool updateDevices(ConnectionState& record, const DeviceEvent& device);

    // --- The per-device lists ---
    // Devices whose use the server answered with "bound elsewhere": used when next free.
    DeviceList& waitingDevices() { return records.waiting; }
    // Devices taken away from this client: auto-use waits before it takes them back.
    DeviceList& kickedDevices() { return records.kicked; }
    // Passwords handed in for a device, stored once a bind with them succeeds.
    std::vector<AddressConnIdStringPayload>& pendingPresavedPasswords() { return records.pendingPasswords; }
    // Devices whose saved password went to the server and was not yet answered, and devices
    // whose saved password the server rejected (not sent again until a new presave or a
    // successful bind).
    DeviceList& presavedPasswordsSent() { return records.passwordsSent; }
    DeviceList& rejectedPresavedPasswords() { return records.passwordsRejected; }
    // Devices this client lost soon after their bind, keyed by deviceKey.
    ReuseBackoff& reuseBackoff() { return records.backoff; }

    // Removes the first entry for the device; false when there is none.
    static bool takeFirst(DeviceList& list, uint32_t address, uint16_t connectionId);
    // Appends an entry unless the device has kMaxListEntriesPerDevice already: the server
    // decides how often it causes one.
    static void addBounded(DeviceList& list, const QualifiedAddressPayload& device);

    // --- Use requests not yet answered ---
    // At most one per device, so a device announced again and again is not asked for again
    // and again. The mark holds while the before-bind scripts run (however long they take),
    // then answerTimeout longer from the moment the request left.
    bool useOutstanding(uint32_t address, uint16_t connectionId, std::chrono::milliseconds answerTimeout);
    // Marks the device's use as outstanding; whoever sends the request stores the send time.
    std::shared_ptr<UseSentAt> markUseOutstanding(uint32_t address, uint16_t connectionId);
    void clearUseOutstanding(uint32_t address, uint16_t connectionId);

private:
    wxMutexLocker lock;
    ConnectionRecords& records;
};

inline ConnectionRecords::Locked ConnectionRecords::lock()
{
    return Locked(*this);
}
