#pragma once

// One remote device attached (or being attached) to the local kernel, and everything the
// driver knows of it in one place: who it is at its server (key), how the kernel names it
// (devid, the vhci_hcd port), the socket link the kernel talks through, the descriptors its
// endpoints are typed by, and where it stands. The receive thread, the reply path and the
// detach all reach the device through this object, never through the local address table by
// the devid the kernel sends, so a request can only ever go to the server and device of the
// socket it was read from.
//
// Lifetime: shared. The device table holds it while it is attached; its receive thread and
// every pending request hold it as long as they need it, so a late reply finds the link it
// belongs to (and writes nothing once that has ended).
//
// Threads and locks: the transmit thread creates it and sets the port; the accept thread and
// the receive thread claim it; the receive thread reads requests for it; any thread answers
// it and may mark it gone. stateLock guards claim and the configuration, endpoint types and
// descriptors; the flags are atomic. The link has its own locks.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "app/RateLimitedLog.h"
#include "driver/DeviceKey.h"
#include "driver/KernelLink.h"

class AttachedDevice {
public:
    // token: the number the attach step's socket sends first, so the accept thread knows
    // which device a new connection to the local socket belongs to.
    AttachedDevice(DeviceKey key, uint8_t devid, std::vector<uint8_t> descriptors, uint64_t token = 0);
    AttachedDevice(const AttachedDevice&) = delete;
    AttachedDevice& operator=(const AttachedDevice&) = delete;

    const DeviceKey key;
    const uint8_t devid;
    const uint64_t token;
    // The vhci_hcd port of the attach write; the whole number, as the detach writes it.
    // Transmit thread.
    std::atomic<int> port{-1};
    KernelLink link;
    // Lines that the kernel's stream or this device's server cause, limited per device.
    RateLimitedLog log;

    // The socket handshake before the attach write: the receive thread takes the socket
    // (claim: true when the device still waits for it), or the accept thread could not start
    // one (refuseClaim); the attach step waits for either, bounded, and gives up otherwise.
    bool claim();
    void refuseClaim();
    bool waitClaimed(std::chrono::milliseconds bound);

    // Counted as attached to the kernel (the attach write succeeded and no unbind is on its
    // way). Under the device table's lock.
    bool bound = false;
    // A detach was asked for, so the end of its socket is expected.
    std::atomic<bool> detachRequested{false};

    // Gone: detached, released, its connection closed, its link ended or the driver
    // stopping. Nothing read from its socket after this reaches a server, and a wait for
    // send room on its behalf ends. True the first time.
    bool markGone();
    bool isGone() const { return gone.load(); }
    const std::atomic<bool>& goneFlag() const { return gone; }

    // The pipe type of an endpoint address in the current configuration; -1 when the
    // descriptors do not name it. Learnt once per endpoint and configuration.
    int endpointPipeType(uint32_t endpoint);
    void setConfiguration(uint32_t value);

private:
    enum class Claim { Waiting, Claimed, Refused };
    std::mutex stateLock;
    std::condition_variable claimChanged;
    Claim claimState = Claim::Waiting;
    std::atomic<bool> gone{false};
    std::vector<uint8_t> descriptors;
    uint32_t currentConfiguration = 1;
    // Pipe type by endpoint (number | 16 for IN); -1 until learnt.
    std::array<int8_t, 32> endpointTypes;
};

using DevicePtr = std::shared_ptr<AttachedDevice>;
