#pragma once

#include <cstdint>
#include <wx/object.h>

// The server released a device; a negative status means the release failed, 2 that
// the server forced this client off the device.
class UnbindAckEvent : public wxObject {
public:
    UnbindAckEvent() = default;
    UnbindAckEvent(uint32_t address, uint16_t connectionId, int32_t status)
        : address(address), connectionId(connectionId), status(status)
    {
    }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t status = 0;
};
