// The driver's part of debug mode: the run's marker in the system log and the USB core's
// message logging, switched without a shell (driver/DriverDebugLevel.h).

#include "app/payloads/SetDebugLevelPayload.h"
#include "driver/DriverDebugLevel.h"
#include "driver/LinuxClientDriver.h"

void LinuxClientDriver::setDebugLevel(wxThreadEvent& event)
{
    SetDebugLevelPayload payload;
    if (!takePayload(event, payload))
        return;
    setDriverDebugLevel(payload);
}
