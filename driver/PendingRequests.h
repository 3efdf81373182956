#pragma once

// The USB/IP submits that went to a server and wait for its reply, keyed by (connection id,
// server device address, seqnum): the kernel numbers requests per root hub, so a USB 2 and a
// USB 3 device can carry the same seqnum at once, and a reply must reach only its own device.
// Taking a request out is one locked step, so the reply and an unlink can never both answer it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "driver/AttachedDevice.h"
#include "driver/UsbipWire.h"

struct PendingRequest {
    UsbipHeader header;                 // as the kernel sent it (devid is the local address)
    std::vector<uint8_t> isoPackets;    // the kernel's descriptors, big-endian, as received
    // The one server reply type that answers it: 14 for a control transfer, 19 for bulk or
    // interrupt, 27 for a clear halt, 37 for isochronous (sent as 36 or 77).
    uint8_t replyType = 0;
    DevicePtr device;                   // where the reply goes
};

struct PendingKey {
    DeviceKey device;
    uint32_t seqnum;
    bool operator==(const PendingKey& other) const { return device == other.device && seqnum == other.seqnum; }
};

struct PendingKeyHash {
    size_t operator()(const PendingKey& key) const
    {
        return std::hash<uint64_t>()(key.device.packed() * 0x9e3779b97f4a7c15ull ^ key.seqnum);
    }
};

class PendingRequests {
public:
    // A request already there under the key is replaced.
    void insert(const PendingKey& key, PendingRequest request);
    std::optional<PendingRequest> take(const PendingKey& key);
    // Forgets every request whose reply would have gone to device (its link has ended).
    void purge(const AttachedDevice* device);
    size_t size();

private:
    std::mutex lock;
    std::unordered_map<PendingKey, PendingRequest, PendingKeyHash> requests;
};
