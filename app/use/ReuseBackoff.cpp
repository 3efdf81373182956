/*
 * Tracks, per device key, when the device was last bound and how long auto-use must wait before
 * taking it again. bound records a binding; beforeReuse turns an outstanding binding into at most
 * one counted loss and reports the wait; forgetConnection drops all of a connection's devices.
 */
#include "app/use/ReuseBackoff.h"

#include <algorithm>

#include "app/ConnectionRecords.h"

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
        // A device held 30 s or more counts as settled: its entry is erased, so the next quick
        // loss starts again at kFirst with delay 0 returned now.
        decision.held = now - entry.boundAt;
        if (decision.held >= kSettled) {
            entries.erase(found);
            return decision;
        }
        // Successive quick losses give waits of 1, 2, 4, 8, 16 and 32 s, then 60 s, because 64 is
        // capped at kLongest.
        entry.delay = entry.delay.count() == 0 ? kFirst : std::min(entry.delay * 2, kLongest);
        decision.lost = true;
    }
    decision.delay = entry.delay;
    return decision;
}

void ReuseBackoff::forgetConnection(uint16_t connectionId)
{
    // Because the connection id sits above the address in the key, one connection's keys (address
    // 0 to UINT32_MAX) form one contiguous range of the ordered map.
    entries.erase(entries.lower_bound(ConnectionRecords::deviceKey(0, connectionId)),
                  entries.upper_bound(ConnectionRecords::deviceKey(UINT32_MAX, connectionId)));
}
