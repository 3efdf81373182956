#pragma once

// The listener for plain connections that servers open towards this client ("Reverse",
// "/General/ReverseLookupPort", 17600): every accepted socket is announced at once as a
// transport that already holds its socket.
//
// Threads: as ReverseListenerService; handOver runs on the listener thread.

#include "net/ReverseListenerService.h"

class ReverseLookupService : public ReverseListenerService {
public:
    explicit ReverseLookupService(Application* application);
    ~ReverseLookupService() override;

    static constexpr long kDefaultPort = 17600;

protected:
    void handOver(UniqueFd socket, const wxString& host, int port) override;
};
