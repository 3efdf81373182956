#include "net/ConnectionManager.h"

#include <algorithm>
#include <climits>

#include <wx/log.h>

#include "app/Application.h"
#include "app/EventIds.h"
#include "app/ThreadStart.h"
#include "app/payloads/ConnectionEvent.h"
#include "app/payloads/HostPortPayload.h"
#include "app/payloads/LookupStateChangePayload.h"
#include "app/payloads/LookupStateControlEvent.h"
#include "net/Connection.h"
#include "net/LiteLookupService.h"
#include "net/ManualLookupService.h"
#include "net/ReverseLookupService.h"
#include "net/SSLReverseLookupService.h"
#include "net/Transport.h"

ConnectionManager::ConnectionManager(Application* application, std::atomic<ClientDriver*>& clientDriver)
    : clientDriver(clientDriver), application(application)
{
    const wxString caFile = application->getConfigString("/General/SSLCAFile", "");
    if (!caFile.empty())
        wxLogMessage("Using SSL CA File %s", caFile);

    using M = ConnectionManager;
    serverFoundBinding.bind(EVT_SERVER_FOUND, &M::handleLookupStateChange, this);
    bindings.bind(EVT_REMOVE_MANUAL_HUB, &M::handleManualHubRemoved, this);
    bindings.bind(EVT_CONNECTION_STATE, &M::handleConnectionEvent, this);
    bindings.bind(EVT_SHUTDOWN, &M::handleShutdown, this);
    bindings.bind(EVT_REFRESH_LOOKUPS, &M::handleRefreshLookups, this);
    bindings.bind(EVT_CLOSE_ALL_CONNECTIONS, &M::handleCloseAllConnections, this);
    bindings.bind(EVT_CONNECTIONS_SHUT_DOWN, &M::handleShutdownFinish, this);
    bindings.bind(EVT_REJECT_NEW_CONNECTIONS, &M::handleRejectNewConnections, this);
    bindings.bind(EVT_ACCEPT_NEW_CONNECTIONS, &M::handleAcceptNewConnections, this);

    createLookupServices();
    refreshThread = std::thread(&ConnectionManager::refreshThreadRoutine, this);
}

ConnectionManager::~ConnectionManager()
{
    if (shutdownThread.joinable())
        shutdownThread.join();
    if (refreshThread.joinable()) {
        // Destroyed without a shutdown (the application always shuts down first).
        beginStopping();
        refreshThread.join();
    }
    bindings.unbindAll();
    serverFoundBinding.unbindAll();
    deleteLookupServices();
    std::map<uint16_t, std::unique_ptr<Connection>> left;
    {
        std::lock_guard<std::mutex> lock(connectionMapLock);
        left.swap(connections);
        endpoints.clear();
    }
    left.clear();
}

void ConnectionManager::deleteLookupServices()
{
    for (auto& service : lookupServices)
        service->unbindEvents();
    lookupServices.clear();
}

void ConnectionManager::createLookupServices()
{
    lookupServices.push_back(std::make_unique<LiteLookupService>(application, "Bonjour", "Bonjour", "_dudiz._tcp"));
    lookupServices.push_back(
        std::make_unique<LiteLookupService>(application, "Bonjour SSL", "Bonjour SSL", "_ssl_dudiz._tcp"));
    auto manual = std::make_unique<ManualLookupService>(application);
    // A rescan announces only the entries not connected already: the rest would each cost a
    // transport and be dropped here as duplicates.
    manual->setConnectedCheck([this](const wxString& host, int port) { return hasConnectionTo(host, port); });
    lookupServices.push_back(std::move(manual));
    auto reverse = std::make_unique<ReverseLookupService>(application);
    if (application->getConfigBool("/General/ReverseLookup", false))
        reverse->start();
    lookupServices.push_back(std::move(reverse));
    auto sslReverse = std::make_unique<SSLReverseLookupService>(application);
    if (application->getConfigBool("/General/SSLReverseLookup", false))
        sslReverse->start();
    lookupServices.push_back(std::move(sslReverse));
}

// Queries of other threads ------------------------------------------------------------------

Connection* ConnectionManager::findLocked(uint16_t connectionId)
{
    auto found = connections.find(connectionId);
    return found == connections.end() ? nullptr : found->second.get();
}

size_t ConnectionManager::connectionCount()
{
    std::lock_guard<std::mutex> lock(connectionMapLock);
    return connections.size();
}

bool ConnectionManager::sendToConnection(uint16_t connectionId, MsgPtr& message)
{
    std::lock_guard<std::mutex> lock(connectionMapLock);
    Connection* connection = findLocked(connectionId);
    if (!connection)
        return false;
    connection->queueMessage(std::move(message));
    return true;
}

bool ConnectionManager::sendToConnectionNow(uint16_t connectionId, MsgPtr& message, const std::atomic<bool>& abandon)
{
    Connection* held = nullptr;
    {
        std::lock_guard<std::mutex> lock(connectionMapLock);
        // Under the lock: a caller that is abandoned before its connection leaves the map
        // never reaches a later connection that is given the same id.
        if (abandon.load())
            return false;
        Connection* connection = findLocked(connectionId);
        if (!connection || !connection->holdForSender())
            return false;
        held = connection;
    }
    // The hold keeps the connection: its shutdown waits for this call to return.
    return held->sendHeld(message, abandon);
}

wxString ConnectionManager::getConnectionIpAsString(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(connectionMapLock);
    Connection* connection = findLocked(connectionId);
    return connection ? connection->getTransport()->getPeerAddressString() : wxString();
}

wxString ConnectionManager::getSslPeerInfoString(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(connectionMapLock);
    Connection* connection = findLocked(connectionId);
    return connection ? connection->getTransport()->getPeerCertificateInfo() : wxString();
}

// Found servers -----------------------------------------------------------------------------

ConnectionManager::Endpoint ConnectionManager::endpointOf(const Transport& transport)
{
    // Host names are not case-sensitive, and the manual list stores its entries in lower
    // case: "Server1" and "server1" are one server.
    return {transport.getHost().Lower(), transport.getPort()};
}

bool ConnectionManager::isDuplicateLocked(const Transport& transport, const wxString& serverSerial)
{
    if (endpoints.count(endpointOf(transport)))
        return true;
    for (const auto& entry : connections) {
        if (entry.second->getServerSerial() == serverSerial)
            return true;
    }
    return false;
}

bool ConnectionManager::hasConnectionTo(const wxString& host, int port)
{
    std::lock_guard<std::mutex> lock(connectionMapLock);
    return endpoints.count({host.Lower(), port}) != 0;
}

uint16_t ConnectionManager::findFreeId(uint16_t start, const std::function<bool(uint16_t)>& taken)
{
    uint16_t id = start;
    for (unsigned tries = 0; tries <= 0xFFFF; ++tries, ++id) {
        if (id != 0 && !taken(id))
            return id;
    }
    return 0;
}

void ConnectionManager::handleLookupStateChange(wxThreadEvent& event)
{
    LookupStateChangePayload found;
    if (!takePayload(event, found) || !found.transport)
        return;
    // From here on this handler owns the transport; dropping it closes any socket it holds.
    std::unique_ptr<Transport> transport(found.transport);
    if (rejectNewConnections)
        return;
    // Announced after the shutdown asked every connection to close: nothing would close a
    // connection made now, and the shutdown would wait for it forever.
    if (stopping.load())
        return;

    std::lock_guard<std::mutex> lock(connectionMapLock);
    if (isDuplicateLocked(*transport, found.serverSerial))
        return;
    if (connections.size() >= kMaxConnections) {
        if (!limitLogged)
            peerLog.log(wxLOG_Message, "Already %u server connections, not connecting to %s:%d",
                        unsigned(connections.size()), transport->getHost(), transport->getPort());
        limitLogged = true;
        return;
    }
    limitLogged = false;
    uint16_t id = findFreeId(nextConnectionId, [&](uint16_t candidate) { return connections.count(candidate) != 0; });
    if (id == 0)
        return;
    auto connection = std::make_unique<Connection>(application, clientDriver, id, transport.release(), found.serverSerial);
    Connection* started = connection.get();
    connections.emplace(id, std::move(connection));
    ++endpoints[endpointOf(*started->getTransport())];
    nextConnectionId = static_cast<uint16_t>(id + 1);
    started->start();
}

void ConnectionManager::handleConnectionEvent(wxThreadEvent& event)
{
    event.Skip();
    ConnectionEvent snapshot;
    if (!takePayload(event, snapshot))
        return;
    if (snapshot.state == Connection::kStateHelloReceived)
        closeIfServerAlreadyConnected(snapshot.connectionId);
    if (snapshot.state != Connection::kStateClosed)
        return;
    std::unique_ptr<Connection> closed;
    {
        std::lock_guard<std::mutex> lock(connectionMapLock);
        auto entry = connections.find(snapshot.connectionId);
        if (entry == connections.end())
            return;
        // Only the connection's own closed snapshot removes it: the state is read from the
        // connection, so that no event with a copied id can delete a live one.
        if (entry->second->getState() != Connection::kStateClosed)
            return;
        closed = std::move(entry->second);
        connections.erase(entry);
        auto endpoint = endpoints.find(endpointOf(*closed->getTransport()));
        if (endpoint != endpoints.end() && --endpoint->second == 0)
            endpoints.erase(endpoint);
    }
    closingDuplicates.erase(snapshot.connectionId);
    connectionsGone.notify_all();
    closed.reset();
    finishShutdownIfEmpty();
}

void ConnectionManager::closeIfServerAlreadyConnected(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(connectionMapLock);
    Connection* connection = findLocked(connectionId);
    if (!connection || closingDuplicates.count(connectionId))
        return;
    // The serial the server announced is its identity; an empty one tells nothing.
    const wxString serial = connection->getServerSerial();
    if (serial.empty())
        return;
    for (const auto& entry : connections) {
        const Connection& other = *entry.second;
        // A closed connection has no hello bit.
        if (entry.first == connectionId || closingDuplicates.count(entry.first) ||
            !(other.getState() & Connection::kStateHelloBit))
            continue;
        if (other.getServerSerial() == serial) {
            peerLog.log(wxLOG_Message, "Server %s is already connected as connection %u, closing connection %u",
                        serial, unsigned{entry.first}, unsigned{connectionId});
            closingDuplicates.insert(connectionId);
            postExtraLongEvent(EVT_CLOSE_CONNECTION, connectionId);
            return;
        }
    }
}

void ConnectionManager::handleManualHubRemoved(wxThreadEvent& event)
{
    event.Skip();
    HostPortPayload removed;
    if (!takePayload(event, removed))
        return;
    // Compared in the one form the manual list connects to, so "[fe80::1]" finds the
    // connection to fe80::1; and every match closes, a server reached twice included.
    const wxString host = ManualLookupService::normalizeHost(removed.host);
    std::lock_guard<std::mutex> lock(connectionMapLock);
    for (const auto& entry : connections) {
        const Transport& transport = *entry.second->getTransport();
        if (transport.getPort() == removed.port && ManualLookupService::normalizeHost(transport.getHost()) == host)
            postExtraLongEvent(EVT_CLOSE_CONNECTION, entry.first);
    }
}

void ConnectionManager::handleRefreshLookups(wxThreadEvent&)
{
    postEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent("", 2));
}

void ConnectionManager::handleCloseAllConnections(wxThreadEvent&)
{
    postExtraLongEvent(EVT_CLOSE_CONNECTION, -1);
}

void ConnectionManager::handleRejectNewConnections(wxThreadEvent& event)
{
    event.Skip();
    rejectNewConnections = true;
}

void ConnectionManager::handleAcceptNewConnections(wxThreadEvent& event)
{
    event.Skip();
    rejectNewConnections = false;
}

// Refresh and shutdown ----------------------------------------------------------------------

void ConnectionManager::beginStopping()
{
    {
        std::lock_guard<std::mutex> lock(stopLock);
        stopping.store(true);
    }
    stopCondition.notify_all();
}

bool ConnectionManager::pauseUnlessStopping(std::chrono::milliseconds time)
{
    std::unique_lock<std::mutex> lock(stopLock);
    stopCondition.wait_for(lock, time, [&] { return stopping.load(); });
    return stopping.load();
}

void ConnectionManager::refreshThreadRoutine()
{
    long period = application->getConfigLong("/General/AutoRefreshLookupPeriod", 30);
    if (period < 1) {
        wxLogMessage("Lookup refresh period of %ld s is too short, using 1 s", period);
        period = 1;
    }
    // A wait past the clock's range would not wait at all.
    period = std::min<long>(period, INT_MAX);
    while (!pauseUnlessStopping(std::chrono::seconds(period)))
        postEvent(EVT_REFRESH_LOOKUPS);
}

void ConnectionManager::handleShutdown(wxThreadEvent&)
{
    if (shutdownStarted)
        return;
    shutdownStarted = true;
    wxString why;
    if (startThread(shutdownThread, why, &ConnectionManager::shutdownThreadRoutine, this))
        return;
    // The exit must not depend on a thread the system may refuse: the shutdown goes on from
    // the main thread's events, its wait for the map to empty becoming a look after each
    // connection is deleted.
    wxLogError("The connection manager shuts down without a thread of its own: %s", why);
    stopLookupsAndCloseAll();
    finishWhenEmpty = true;
    finishShutdownIfEmpty();
}

void ConnectionManager::stopLookupsAndCloseAll()
{
    beginStopping();
    // Its pause ends at once once stopping is set.
    if (refreshThread.joinable())
        refreshThread.join();
    postEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent("", 1));
    postExtraLongEvent(EVT_CLOSE_CONNECTION, -1);
}

void ConnectionManager::finishShutdownIfEmpty()
{
    if (!finishWhenEmpty)
        return;
    {
        std::lock_guard<std::mutex> lock(connectionMapLock);
        if (!connections.empty())
            return;
    }
    finishWhenEmpty = false;
    postEvent(EVT_CONNECTIONS_SHUT_DOWN);
}

void ConnectionManager::shutdownThreadRoutine()
{
    stopLookupsAndCloseAll();
    {
        std::unique_lock<std::mutex> lock(connectionMapLock);
        while (!connections.empty())
            connectionsGone.wait_for(lock, std::chrono::milliseconds(300));
    }
    postEvent(EVT_CONNECTIONS_SHUT_DOWN);
}

void ConnectionManager::handleShutdownFinish(wxThreadEvent&)
{
    bindings.unbindAll();
    deleteLookupServices();
    postEvent(EVT_SHUTDOWN_COMPLETE);
}
