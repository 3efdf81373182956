#pragma once

// How long auto-use waits before it takes a device again that this client lost soon after it
// was bound. A device the kernel drops at once (a broken or hostile kernel path), or one whose
// attach fails, would otherwise go round bind, drop, release and use again many times a
// second. Each quick loss doubles the wait, from kFirst up to kLongest; a device that stayed
// bound for kSettled or longer starts again from nothing.
//
// Devices are keyed by ConnectionRecords::deviceKey (connection id above the address). Time is
// handed in, so the rule can be followed step by step.
//
// Threads: the main thread's handlers, through the connection records' guard
// (ConnectionRecords), which owns the one instance.

#include <chrono>
#include <cstdint>
#include <map>

class ReuseBackoff {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds kFirst{1};
    static constexpr std::chrono::seconds kLongest{60};
    static constexpr std::chrono::seconds kSettled{30};

    struct Decision {
        // How long auto-use waits before it asks for the device; zero: it may at once.
        std::chrono::seconds delay{0};
        // This announcement is the first since a quick loss: the wait just grew.
        bool lost = false;
        // How long the device stayed bound before that loss.
        Clock::duration held{0};
    };

    // The server bound the device to this client.
    void bound(uint64_t device, Clock::time_point now);
    // The device is free and auto-use would take it. A loss counts once, however often the
    // server announces the device free before it is bound again.
    Decision beforeReuse(uint64_t device, Clock::time_point now);
    // The connection is gone: its devices start afresh when it comes back.
    void forgetConnection(uint16_t connectionId);
    size_t size() const { return entries.size(); }

private:
    struct Entry {
        Clock::time_point boundAt;
        bool boundNow = false;
        std::chrono::seconds delay{0};
    };

    std::map<uint64_t, Entry> entries;
};
