/*
 * Names one device by address and connection id, plus a passwordRejected flag; as a plain wxObject
 * it has no XML form.
 */
#pragma once

#include <cstdint>
#include <wx/object.h>

// Ask the user for a device password.
class RequestDevicePasswordPayload : public wxObject {
public:
    RequestDevicePasswordPayload() = default;
    RequestDevicePasswordPayload(uint32_t address, uint16_t connectionId, bool passwordRejected)
        : address(address), connectionId(connectionId), passwordRejected(passwordRejected)
    {
    }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    bool passwordRejected = false;
};
