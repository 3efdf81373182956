#pragma once

// The devices attached to the local kernel, or on their way there, by key: one entry per
// device holds all the driver keeps of it (driver/AttachedDevice.h). A device counts as bound
// (attached, in the Parts' bound-device map) from its successful attach write until an unbind
// is queued for it or it leaves; it stays in the table until the transmit thread has detached
// it or its receive thread found the kernel dropped it.
//
// Any thread; one lock, held for one lookup or walk, may be taken before a device's own
// state lock and is never held while anything is queued, posted or written.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "driver/AttachedDevice.h"

class DeviceTable {
public:
    using KeyMatch = std::function<bool(const DeviceKey&)>;

    // Puts device under its key; returns the device it replaces (none when the key was free).
    DevicePtr put(const DevicePtr& device);
    DevicePtr find(const DeviceKey& key);
    // The device whose attach step announced token; none when no device waits for it.
    DevicePtr findByToken(uint64_t token);
    DevicePtr findBoundByDevid(uint8_t devid);
    // Takes out whatever is under key.
    DevicePtr take(const DeviceKey& key);
    // Takes device out when it is still the one under its key; false when it was not.
    bool remove(const DevicePtr& device);
    std::vector<DevicePtr> takeWhere(const KeyMatch& matches);

    // Counts device as attached; false when it is no longer in the table.
    bool markBound(const DevicePtr& device);
    size_t boundCount();
    // Marks every matching device gone; those counted as attached are no longer, and their
    // keys are returned (in no particular order), for the unbind notices the caller queues.
    std::vector<DeviceKey> unbindWhere(const KeyMatch& matches);

private:
    // The entry of device when it is still the one under its key; end() otherwise.
    using Map = std::unordered_map<DeviceKey, DevicePtr, DeviceKeyHash>;
    Map::iterator findExactLocked(const DevicePtr& device);

    std::mutex lock;
    Map devices;
};
