#pragma once

// The listener for connections that servers open towards this client (plain). Started and
// stopped like every lookup service; it needs no periodic rescan.
//
// The listener thread is not built yet: start and stop only keep the service's state, so
// the service exists, answers EVT_LOOKUP_CONTROL and starts when its switch is on.
//
// Threads: start, stop, refresh and the destructor run on the main thread under serviceLock.

#include "net/LookupService.h"

class ReverseLookupService : public LookupService {
public:
    explicit ReverseLookupService(Application* application);

    void start() override;
    void stop() override;
    void refresh() override;
    bool isStarted() const { return stopped == 0; }
};
