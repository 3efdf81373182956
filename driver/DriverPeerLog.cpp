/*
 * Gives the driver its one peer-log limiter, built on first call.
 */
#include "driver/DriverPeerLog.h"

RateLimitedLog& driverPeerLog()
{
    // Never deleted, so it stays usable through static destruction at exit.
    static auto* log = new RateLimitedLog;
    return *log;
}
