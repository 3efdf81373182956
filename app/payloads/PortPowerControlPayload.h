#pragma once

#include <cstdint>
#include <wx/object.h>

// Switch the power of the USB port a device is plugged into.
class PortPowerControlPayload : public wxObject {
public:
    PortPowerControlPayload() = default;
    PortPowerControlPayload(uint32_t address, uint16_t connectionId, bool on)
        : address(address), connectionId(connectionId), on(on)
    {
    }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    bool on = false;
};
