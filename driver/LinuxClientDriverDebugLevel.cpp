// The driver's part of debug mode: switching the USB core's message logging.

#include "app/payloads/SetDebugLevelPayload.h"
#include "driver/LinuxClientDriver.h"

void LinuxClientDriver::setDebugLevel(wxThreadEvent& event)
{
    SetDebugLevelPayload payload;
    if (!takePayload(event, payload))
        return;
}
