#pragma once

// The platform-neutral side of the bridge between server messages and the local USB stack.
// Protocol handlers hand it server replies on their receive threads; it owns what it is given.

#include <cstddef>
#include <cstdint>

#include "net/Message.h"

class ClientDriver {
public:
    virtual ~ClientDriver() = default;

    // Any thread. Takes ownership of the message, which came from connection connectionId.
    virtual void driverTxPut(MsgPtr message, uint16_t connectionId) = 0;
    // Main thread, before MSG_STOP_USING_DEVICE is queued for a device of that connection.
    virtual void stopUsingDevice(uint32_t address) { (void)address; }
    // Number of devices attached to the local kernel.
    virtual size_t attachedDeviceCount() = 0;
};
