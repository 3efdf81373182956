/*
 * Gives each accepted socket its own thread, which runs the TLS handshake and then announces the
 * transport or deletes it. The handshake records live in handshakes under handshakesLock.
 * reapFinished joins and drops the finished ones; it is called from handOver and after every wait.
 * listenerEnding closes the transports still handshaking and joins every worker.
 */
#include "net/SSLReverseLookupService.h"

#include <algorithm>

#include <wx/log.h>

#include "app/ThreadStart.h"
#include "net/TCPTransport.h"

namespace {

const ReverseListenerService::Texts kTexts = {
    "SSLReverseLookupService listening on port %s %s",
    "SSLReverseLookupService stopped",
    "Error '%s' trying to getaddrinfo for SSL reverse socket server",
    "Failed to initialize the SSLReverseLookupService due to an error",
    "Error selecting SSL server socket, error",
    "Error %d for SSL reverse socket accept",
    "Error '%s' getting SSL bound port info",
    "Error %d setting TCP_NODELAY for SSL client, %s",
};

}  // namespace

SSLReverseLookupService::SSLReverseLookupService(Application* application)
    : ReverseListenerService(application, "SSLReverse", "SSL Reverse Lookup", "/General/SSLReverseLookupPort",
                             kDefaultPort, kTexts)
{
}

SSLReverseLookupService::~SSLReverseLookupService()
{
    wxMutexLocker lock(serviceLock);
    endWorker();
}

size_t SSLReverseLookupService::handshakeCount()
{
    std::lock_guard<std::mutex> guard(handshakesLock);
    return static_cast<size_t>(std::count_if(handshakes.begin(), handshakes.end(),
                                             [](const auto& handshake) { return !handshake->finished.load(); }));
}

void SSLReverseLookupService::handOver(UniqueFd socket, const wxString& host, int port)
{
    // Reaping first keeps finished handshakes from counting against kMaxHandshakes.
    reapFinished();
    std::lock_guard<std::mutex> guard(handshakesLock);
    if (handshakes.size() >= kMaxHandshakes) {
        peerLog.log(wxLOG_Message, "Too many TLS handshakes in progress, refusing the SSL reverse connection from %s",
                    host);
        return;
    }
    auto handshake = std::make_unique<Handshake>();
    handshake->transport = new TCPTransport(socket.release(), application, host, port, true);
    wxString why;
    // handOver still holds handshakesLock here, so the worker's first lock waits until the record
    // has been pushed.
    if (!startThread(handshake->worker, why, &SSLReverseLookupService::runHandshake, this, handshake.get(), host)) {
        peerLog.log(wxLOG_Error, "SSL reverse connection from %s: cannot start its handshake: %s", host, why);
        delete handshake->transport;
        return;
    }
    handshakes.push_back(std::move(handshake));
}

void SSLReverseLookupService::runHandshake(Handshake* handshake, const wxString& host)
{
    TCPTransport* transport;
    {
        std::lock_guard<std::mutex> guard(handshakesLock);
        transport = handshake->transport;
    }
    // Runs without the lock, so listenerEnding can close the transport meanwhile.
    const bool ready = transport->setupPassedInSecureSocket();
    {
        std::lock_guard<std::mutex> guard(handshakesLock);
        // Once this is cleared, listenerEnding no longer touches a transport that this thread is
        // about to announce or delete.
        handshake->transport = nullptr;
    }
    // A handshake that completes during a stop is deleted rather than announced.
    if (ready && !stopping())
        announceTransport(transport, host);
    else
        delete transport;
    // Set last, so a reaped worker has nothing left to do but return.
    handshake->finished.store(true);
}

void SSLReverseLookupService::idle()
{
    reapFinished();
}

void SSLReverseLookupService::reapFinished()
{
    std::list<std::unique_ptr<Handshake>> done;
    {
        std::lock_guard<std::mutex> guard(handshakesLock);
        for (auto it = handshakes.begin(); it != handshakes.end();) {
            // Taken before splice moves the node into done.
            auto next = std::next(it);
            if ((*it)->finished.load())
                done.splice(done.end(), handshakes, it);
            it = next;
        }
    }
    // Joined outside the lock, since a worker may still be waiting to take it.
    for (auto& handshake : done)
        handshake->worker.join();
}

void SSLReverseLookupService::listenerEnding()
{
    std::list<std::unique_ptr<Handshake>> all;
    {
        std::lock_guard<std::mutex> guard(handshakesLock);
        for (auto& handshake : handshakes)
            if (handshake->transport)
                handshake->transport->close();
        // Empties handshakes under the lock; the joins below run without it.
        all.swap(handshakes);
    }
    for (auto& handshake : all)
        handshake->worker.join();
}
