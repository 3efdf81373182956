#pragma once

// A remote device as this client names it: the server's own address for the device and the
// connection it came through. Two servers may use the same address, so the pair is the key
// of every per-device record in the driver (the attached devices, the local addresses, the
// pending requests).

#include <cstddef>
#include <cstdint>
#include <functional>

struct DeviceKey {
    uint32_t address = 0;
    uint16_t connectionId = 0;

    bool operator==(const DeviceKey& other) const
    {
        return address == other.address && connectionId == other.connectionId;
    }
    bool operator!=(const DeviceKey& other) const { return !(*this == other); }
    // One number for hashing: the connection above the address.
    uint64_t packed() const { return uint64_t{connectionId} << 32 | address; }
};

struct DeviceKeyHash {
    size_t operator()(const DeviceKey& key) const { return std::hash<uint64_t>()(key.packed()); }
};
