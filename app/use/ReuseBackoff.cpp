#include "app/use/ReuseBackoff.h"

#include <algorithm>

void ReuseBackoff::bound(uint64_t device, Clock::time_point now)
{
    Entry& entry = entries[device];
    entry.boundAt = now;
    entry.boundNow = true;
}

ReuseBackoff::Decision ReuseBackoff::beforeReuse(uint64_t device, Clock::time_point now)
{
    Decision decision;
    auto found = entries.find(device);
    if (found == entries.end())
        return decision;
    Entry& entry = found->second;
    if (entry.boundNow) {
        entry.boundNow = false;
        decision.held = now - entry.boundAt;
        if (decision.held >= kSettled) {
            entries.erase(found);
            return decision;
        }
        entry.delay = entry.delay.count() == 0 ? kFirst : std::min(entry.delay * 2, kLongest);
        decision.lost = true;
    }
    decision.delay = entry.delay;
    return decision;
}

void ReuseBackoff::forgetConnection(uint16_t connectionId)
{
    const uint64_t first = uint64_t(connectionId) << 32;
    entries.erase(entries.lower_bound(first), entries.lower_bound(first + (uint64_t(1) << 32)));
}
