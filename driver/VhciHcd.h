#pragma once

// The kernel's vhci_hcd as sysfs shows it: status files listing the virtual ports, an attach
// file that takes "port socket devid speed" and hands the socket to the kernel, and a detach
// file that takes a port. Kernels before 4.13 have one controller without hub kinds; from 4.13
// every controller has a USB 2 ("hs") and a SuperSpeed ("ss") root hub, and a device must go
// to a port of the hub that matches its speed. The paths start at a sysfs root that tests may
// replace; the program always uses the real one. In-process tests may also stand in for the
// kernel's side of attach and detach, which takes the socket during the write.
//
// Transmit thread only (attach, detach, port search, port holder): no attach of ours can come
// between a look at the table and the write that relies on it.

#include <cstdint>
#include <string>
#include <vector>

class VhciHcd {
public:
    explicit VhciHcd(std::string sysfsRoot = "/sys") : root(std::move(sysfsRoot)) {}
    virtual ~VhciHcd() = default;

    void setKernelVersion(int major, int minor) { modern = major > 4 || (major == 4 && minor >= 13); }
    bool isModern() const { return modern; }

    // The kernel's speed value for the speed byte of a bind acknowledgement (0 low, 1 full,
    // 2 high, 3 super); 0 for a SuperSpeed device on a kernel before 4.13, which cannot take it.
    uint32_t kernelSpeed(uint8_t speedByte) const;

    // The number of the first free port for a device of that kernel speed that is not in skip;
    // -1 when there is none (logged).
    int getFreePort(uint32_t speed, const std::vector<int>& skip = {});
    // What a port holds now, as the status table shows it: a device in use there and named
    // devid; nothing (a free port); or something else: another device, one that is not
    // addressed yet (the table names no devid for it), a port the table lacks or a table that
    // cannot be read.
    enum class PortHolder { kDevice, kFree, kOther };
    virtual PortHolder portHolder(int port, uint32_t devid);

    // open, write, close, each checked.
    virtual bool attach(int port, int socket, uint32_t devid, uint32_t speed);
    virtual bool detach(int port);

private:
    std::string controllerPath() const;
    int freePortOld(const std::vector<int>& skip);
    int freePortNew(uint32_t speed, const std::vector<int>& skip);
    // The status file of controller file (0: "status", n: "status.n").
    std::string statusPath(int file) const;
    // The file's text (at most kMaxStatusBytes); false with errno set when it cannot be read.
    bool readStatus(const std::string& path, std::string& text, int& error);
    bool writeFile(const std::string& path, const std::string& text, const char* openError, const char* writeError);

    std::string root;
    bool modern = true;
};
