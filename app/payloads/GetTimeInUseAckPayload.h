/*
 * Carries one time-in-use answer as a plain value: address and connectionId name the device, and
 * timeInUse holds the figure the server reported.
 */
#pragma once

#include <cstdint>
#include <wx/object.h>

// The server's answer to a time-in-use request.
class GetTimeInUseAckPayload : public wxObject {
public:
    GetTimeInUseAckPayload() = default;
    GetTimeInUseAckPayload(uint32_t address, uint16_t connectionId, uint64_t timeInUse)
        : address(address), connectionId(connectionId), timeInUse(timeInUse)
    {
    }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint64_t timeInUse = 0;
};
