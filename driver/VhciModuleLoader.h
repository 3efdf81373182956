#pragma once

class LocalApplication;

// Makes sure the kernel's vhci_hcd driver is present: true at once when it is registered,
// otherwise after the system's module loader, or (Android) the module files under
// /system/lib/modules, have brought it in. Called once by start-up.
bool loadVhciDriver(LocalApplication& application);

// True when some entry below driversRoot whose name starts with "vhci_hcd" is not a
// directory (in a running system, the device link inside the driver's own directory).
bool vhciDriverPresent(const char* driversRoot = "/sys/bus/platform/drivers");
