/*
 * Keeps the requests that wait for a server reply in one map behind one mutex, and each call holds
 * it for its whole lookup or scan; take finds and removes an entry in the same locked step.
 */
#include "driver/PendingRequests.h"

void PendingRequests::insert(const PendingKey& key, PendingRequest request)
{
    std::lock_guard<std::mutex> guard(lock);
    requests.insert_or_assign(key, std::move(request));
}

std::optional<PendingRequest> PendingRequests::take(const PendingKey& key)
{
    std::optional<PendingRequest> taken;
    std::lock_guard<std::mutex> guard(lock);
    auto found = requests.find(key);
    if (found != requests.end()) {
        taken = std::move(found->second);
        requests.erase(found);
    }
    return taken;
}

void PendingRequests::purge(const AttachedDevice* device)
{
    // Declared before the guard, so the moved-out requests and the device references they hold are
    // destroyed only after the lock has been released.
    std::vector<PendingRequest> dropped;
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = requests.begin(); it != requests.end();) {
        if (it->second.device.get() == device) {
            dropped.push_back(std::move(it->second));
            it = requests.erase(it);
        } else {
            ++it;
        }
    }
}

size_t PendingRequests::size()
{
    std::lock_guard<std::mutex> guard(lock);
    return requests.size();
}
