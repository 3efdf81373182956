/*
 * Gives ReverseListenerService the plain listener's name, port key, default port and log texts,
 * and announces each accepted socket as a TCP transport.
 */
#include "net/ReverseLookupService.h"

#include "net/TCPTransport.h"

namespace {

const ReverseListenerService::Texts kTexts = {
    "ReverseLookupService listening on port %s %s",
    "ReverseLookupService stopped",
    "Error '%s' trying to getaddrinfo for reverse socket server",
    "Failed to initialize the ReverseLookupService due to an error",
    "Error selecting server socket, error",
    "Error %d for reverse socket accept",
    "Error '%s' getting bound port info",
    "Error %d setting TCP_NODELAY for client, %s",
};

}  // namespace

ReverseLookupService::ReverseLookupService(Application* application)
    : ReverseListenerService(application, "Reverse", "Reverse Lookup", "/General/ReverseLookupPort", kDefaultPort,
                             kTexts)
{
}

// Ends the listener thread while handOver is still this class's override, before the base
// destructor runs.
ReverseLookupService::~ReverseLookupService()
{
    wxMutexLocker lock(serviceLock);
    endWorker();
}

void ReverseLookupService::handOver(UniqueFd socket, const wxString& host, int port)
{
    // The transport takes over the descriptor; it is passed false where the TLS listener passes
    // true.
    announceTransport(new TCPTransport(socket.release(), application, host, port, false), host);
}
