#pragma once

#include <cstdint>
#include <wx/object.h>

// The server's answer to a use request. errorCode: 0 in use by this client, 1 refused,
// 4 not authorised, 6 password needed, 7 wrong password.
class BindAckEvent : public wxObject {
public:
    BindAckEvent() = default;
    BindAckEvent(uint32_t address, uint16_t connectionId, int32_t errorCode)
        : address(address), connectionId(connectionId), errorCode(errorCode)
    {
    }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t errorCode = 0;
};
