#pragma once

// The listener for TLS connections that servers open towards this client ("SSLReverse",
// "/General/SSLReverseLookupPort", 17599). This client is the TLS client on them too.
//
// The TLS set-up of an accepted socket (certificates, a key password from the main thread,
// the handshake) runs on a handshake worker of its own, never on the listener thread: a peer
// that stalls its handshake delays neither the next accept nor a stop. Only a transport whose
// handshake succeeded is announced; a failed one is logged and closed. Each handshake ends
// within the transport's handshake deadline; stop closes the transports of the handshakes
// still running, which ends them (and any password wait) at once, and joins their workers,
// so the main thread inside stop never waits for a worker that waits for the main thread.
// At most kMaxHandshakes run at once; beyond that a new connection is refused.
//
// Threads: as ReverseListenerService. The listener thread starts, reaps and joins the
// workers; a worker touches only its own entry. handshakesLock guards handshakes and every
// entry's transport pointer (cleared by the worker before it deletes or announces it).

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "net/ReverseListenerService.h"

class TCPTransport;

class SSLReverseLookupService : public ReverseListenerService {
public:
    explicit SSLReverseLookupService(Application* application);
    ~SSLReverseLookupService() override;

    static constexpr long kDefaultPort = 17599;
    static constexpr size_t kMaxHandshakes = 16;

    // Handshakes still running (for tests).
    size_t handshakeCount();

protected:
    void handOver(UniqueFd socket, const wxString& host, int port) override;
    void idle() override;
    void listenerEnding() override;

private:
    struct Handshake {
        std::thread worker;
        TCPTransport* transport = nullptr;
        std::atomic<bool> finished{false};
    };

    void runHandshake(Handshake* handshake, const wxString& host);
    // Joins the workers that have finished.
    void reapFinished();

    std::mutex handshakesLock;
    std::list<std::unique_ptr<Handshake>> handshakes;
};
