#pragma once

// The limiter of the client driver's lines whose rate a peer decides: the kernel's USB/IP
// stream of the attached devices, the servers' replies and bind acknowledgements on their way
// to the kernel, and local processes that knock at the driver's socket. Every call site is a
// kind of its own (app/RateLimitedLog.h), so one source for the driver keeps each kind
// within its allowance. The process has one driver, whose threads log until they are joined;
// the limiter lives as long as the process.

#include "app/RateLimitedLog.h"

RateLimitedLog& driverPeerLog();
