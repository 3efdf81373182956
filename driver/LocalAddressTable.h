#pragma once

// The one-byte local addresses (4 to 254) by which vhci_hcd names the remote devices attached
// through it: the kernel repeats a device's address as devid in every request. A pair (server
// device address, connection id) keeps its address until its connection is cleared, so a
// device used again on the same connection gets the same number.
//
// Any thread; one lock guards the table and is held for one scan, lookup or clearing only.

#include <array>
#include <cstdint>
#include <mutex>

#include "driver/DeviceKey.h"

class LocalAddressTable {
public:
    static constexpr uint8_t kFirst = 4;
    static constexpr uint8_t kLast = 254;

    // The pair's address, or a new one (the lowest free); 0 when all 251 are taken.
    uint8_t compress(uint32_t address, uint16_t connectionId);
    // The pair behind a local address; (0, 0) for one never given out, cleared or out of range.
    DeviceKey lookup(uint32_t localAddress);
    void clearConnection(uint16_t connectionId);

private:
    std::mutex lock;
    std::array<DeviceKey, 255> entries{};
};
