#pragma once

// Finds servers on the local link by multicast DNS service discovery: a browse run asks for
// the service type (such as "_dudiz._tcp") in ".local." from every IPv4 interface, listens
// until a number of one-second cycles passed without an answer, and announces every server
// that an answer names with an address and a port as a new transport, TLS when the service's
// name contains "SSL".
//
// Threads: constructor, start, stop, refresh, unbindEvents and the destructor run on the main
// thread; start, stop and refresh hold serviceLock while they create, signal and join
// lookupThread. The browse thread (lookupThreadRoutine) reads serviceType, lookupTimeout,
// name and stopRequested, reads wakeFd, and leaves only through posted events.
// searchStatusPending is shared by every service and atomic. wakeFd is written by stop and
// refresh (under serviceLock) to cut the browse thread's wait short.

#include <atomic>
#include <cstdint>

#include <wx/string.h>

#include "app/RateLimitedLog.h"
#include "net/LookupService.h"

struct MdnsAnswer;

class LiteLookupService : public LookupService {
public:
    LiteLookupService(Application* application, const wxString& name, const wxString& description,
                      const wxString& serviceType);
    // Stops a browse run that is still going, so no thread outlives the service.
    ~LiteLookupService() override;

    void unbindEvents() override;
    void start() override;
    void stop() override;
    void refresh() override;

    const wxString& getServiceType() const { return serviceType; }
    uint8_t getLookupTimeout() const { return lookupTimeout; }
    bool isStarted() const { return stopped == 0; }

    // True until the first browse run that opened its sockets has ended: runs post the
    // "searching" status text while it is set.
    static std::atomic<bool> searchStatusPending;

    // A browse run waits this long for answers per cycle.
    static constexpr int kCycleMs = 1000;
    static constexpr size_t kReceiveBufferSize = 8192;

private:
    // Runs under serviceLock.
    void startLookupThread();
    void lookupThreadRoutine();
    void announce(const MdnsAnswer& answer, bool preferIpv6);

    wxString serviceType;
    // Anyone on the link can send what ends up here.
    RateLimitedLog peerLog;
    // Idle one-second cycles that end a run: the low 8 bits of "/General/BonjourLookupTimeout".
    uint8_t lookupTimeout;
};
