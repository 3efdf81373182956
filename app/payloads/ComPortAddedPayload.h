#pragma once

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

// A platform driver made a serial port for an attached device.
class ComPortAddedPayload : public wxObject {
public:
    ComPortAddedPayload() = default;
    ComPortAddedPayload(const wxString& comPortName, uint16_t localAddress)
        : comPortName(comPortName), localAddress(localAddress)
    {
    }

    wxString comPortName;
    uint16_t localAddress = 0;
};
