/*
 * Keeps every device in one map under one lock, keyed by DeviceKey. The bound flag is changed here
 * only under that lock: markBound sets it, and every way out of the map clears it, so a device
 * that has left the map is never counted by boundCount or findBoundByDevid.
 */
#include "driver/DeviceTable.h"

DevicePtr DeviceTable::put(const DevicePtr& device)
{
    std::lock_guard<std::mutex> guard(lock);
    // For a new key, operator[] makes an empty slot, so previous is null.
    DevicePtr& slot = devices[device->key];
    DevicePtr previous = std::move(slot);
    slot = device;
    // The replaced device is no longer counted as bound and goes back to the caller.
    if (previous)
        previous->bound = false;
    return previous;
}

DevicePtr DeviceTable::find(const DeviceKey& key)
{
    std::lock_guard<std::mutex> guard(lock);
    auto found = devices.find(key);
    return found == devices.end() ? nullptr : found->second;
}

DevicePtr DeviceTable::findByToken(uint64_t token)
{
    std::lock_guard<std::mutex> guard(lock);
    // A linear scan that returns the first match in map order.
    for (const auto& entry : devices)
        if (entry.second->token == token)
            return entry.second;
    return nullptr;
}

DevicePtr DeviceTable::findBoundByDevid(uint8_t devid)
{
    std::lock_guard<std::mutex> guard(lock);
    // A device that unbindWhere has unbound is still in the map but is skipped here.
    for (const auto& entry : devices)
        if (entry.second->bound && entry.second->devid == devid)
            return entry.second;
    return nullptr;
}

DevicePtr DeviceTable::take(const DeviceKey& key)
{
    std::lock_guard<std::mutex> guard(lock);
    auto found = devices.find(key);
    if (found == devices.end())
        return nullptr;
    DevicePtr device = std::move(found->second);
    devices.erase(found);
    device->bound = false;
    return device;
}

DeviceTable::Map::iterator DeviceTable::findExactLocked(const DevicePtr& device)
{
    auto found = devices.find(device->key);
    // Both the key and the object must match, so a stale pointer cannot remove or mark a newer
    // device that was put under the same key.
    return found != devices.end() && found->second == device ? found : devices.end();
}

bool DeviceTable::remove(const DevicePtr& device)
{
    std::lock_guard<std::mutex> guard(lock);
    auto found = findExactLocked(device);
    if (found == devices.end())
        return false;
    devices.erase(found);
    device->bound = false;
    return true;
}

std::vector<DevicePtr> DeviceTable::takeWhere(const KeyMatch& matches)
{
    std::vector<DevicePtr> taken;
    std::lock_guard<std::mutex> guard(lock);
    // erase gives back the next iterator, so the loop steps forward only when it keeps an entry.
    for (auto it = devices.begin(); it != devices.end();) {
        if (matches(it->first)) {
            it->second->bound = false;
            taken.push_back(std::move(it->second));
            it = devices.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

bool DeviceTable::markBound(const DevicePtr& device)
{
    std::lock_guard<std::mutex> guard(lock);
    if (findExactLocked(device) == devices.end())
        return false;
    device->bound = true;
    return true;
}

size_t DeviceTable::boundCount()
{
    std::lock_guard<std::mutex> guard(lock);
    size_t count = 0;
    for (const auto& entry : devices)
        count += entry.second->bound ? 1 : 0;
    return count;
}

std::vector<DeviceKey> DeviceTable::unbindWhere(const KeyMatch& matches)
{
    std::vector<DeviceKey> unbound;
    std::lock_guard<std::mutex> guard(lock);
    for (auto& entry : devices) {
        if (!matches(entry.first))
            continue;
        // Every matching device is marked gone, bound or not, but stays in the map. Only bound
        // ones are returned, and clearing bound means a repeated call returns each of them only
        // once.
        entry.second->markGone();
        if (entry.second->bound) {
            entry.second->bound = false;
            unbound.push_back(entry.first);
        }
    }
    return unbound;
}
