#pragma once

// A client driver that keeps every message the protocol handlers give it, whole, so tests can
// read what reached the driver byte for byte.

#include <cstring>
#include <mutex>
#include <vector>

#include "driver/ClientDriver.h"

class CapturingDriver : public ClientDriver {
public:
    struct Entry {
        std::vector<uint8_t> bytes;  // header and payload, as given
        uint16_t connectionId;

        // Header fields by value: the packed header's fields are not aligned for references.
        uint8_t type() const { return header().type; }
        uint32_t deviceAddress() const { return header().deviceAddress; }
        uint32_t payloadLength() const { return header().payloadLength; }
        uint64_t requestId() const { return header().requestId; }
        const uint8_t* payload() const { return bytes.data() + kMsgHeaderSize; }

    private:
        const MsgHeader& header() const { return *reinterpret_cast<const MsgHeader*>(bytes.data()); }
    };

    void driverTxPut(MsgPtr message, uint16_t connectionId) override
    {
        const auto* raw = reinterpret_cast<const uint8_t*>(message.get());
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back({std::vector<uint8_t>(raw, raw + msgTotalLength(message.get())), connectionId});
    }
    size_t attachedDeviceCount() override { return 0; }

    std::vector<Entry> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.clear();
    }

private:
    std::mutex mutex;
    std::vector<Entry> entries;
};
