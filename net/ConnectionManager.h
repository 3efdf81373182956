#pragma once

// The one owner of server discovery and of every live server connection: it creates the
// lookup services, turns each server they find into a Connection under a fresh 16-bit id
// (dropping servers it already has), deletes a connection once it reports itself closed, asks
// the services to look again periodically, and shuts everything down in order at exit.
//
// Threads:
//   main thread     constructor, every event handler, the destructor.
//   refresh thread  posts EVT_REFRESH_LOOKUPS every "/General/AutoRefreshLookupPeriod" s.
//   shutdown thread stops the lookups, closes every connection, waits until the map is empty.
//   any thread      sendToConnection, getConnectionIpAsString, getSslPeerInfoString, and
//                   lookups through lockMap/findLocked (the client driver, the control
//                   interface).
// connectionMapLock guards connections (entries are added and removed on the main thread
// only); it is taken after the connection records' lock and before any lock of a Connection
// and the configuration's lock (the order stands in app/ConnectionRecords.h). stopLock and stopCondition carry the wake-ups of the two threads' pauses.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

#include "app/EventBus.h"
#include "app/RateLimitedLog.h"
#include "net/Message.h"

class Application;
class ClientDriver;
class Connection;
class LookupService;
class Transport;

class ConnectionManager : private wxObject {
public:
    // More live connections than this and a found server is dropped: a flood of
    // announcements must not exhaust connection ids or threads.
    static constexpr size_t kMaxConnections = 256;

    ConnectionManager(Application* application, std::atomic<ClientDriver*>& clientDriver);
    ~ConnectionManager() override;

    // Any thread. True: the connection's send queue owns the message (message is empty
    // afterwards). False: no connection has the id and the caller still owns the message.
    bool sendToConnection(uint16_t connectionId, MsgPtr& message);
    // The same for a request the kernel waits for (the client driver's receive threads; not
    // the main thread): sent on the calling thread when the connection has nothing queued and
    // is not sending, outside the map lock; while the connection's send queue is at its byte
    // bound the caller waits for room (Connection::sendHeld). False, the caller still owning
    // the message, when no connection has the id, or it closes, or abandon is set (looked at
    // under the map lock, and during the wait).
    bool sendToConnectionNow(uint16_t connectionId, MsgPtr& message, const std::atomic<bool>& abandon);
    wxString getConnectionIpAsString(uint16_t connectionId);
    wxString getSslPeerInfoString(uint16_t connectionId);
    // For callers that use a connection for longer: hold the lock while using what
    // findLocked returns (null when no connection has the id).
    std::unique_lock<std::mutex> lockMap() { return std::unique_lock<std::mutex>(connectionMapLock); }
    Connection* findLocked(uint16_t connectionId);
    size_t connectionCount();

    const std::vector<std::unique_ptr<LookupService>>& getLookupServices() const { return lookupServices; }

    // The first id from start upward (65535 is followed by 1, never 0) that taken says is
    // free; 0 when every id is taken.
    static uint16_t findFreeId(uint16_t start, const std::function<bool(uint16_t)>& taken);

    // Event handlers, main thread.
    void handleLookupStateChange(wxThreadEvent& event);
    void handleManualHubRemoved(wxThreadEvent& event);
    void handleConnectionEvent(wxThreadEvent& event);
    void handleShutdown(wxThreadEvent& event);
    void handleRefreshLookups(wxThreadEvent& event);
    void handleCloseAllConnections(wxThreadEvent& event);
    void handleShutdownFinish(wxThreadEvent& event);
    void handleRejectNewConnections(wxThreadEvent& event);
    void handleAcceptNewConnections(wxThreadEvent& event);

private:
    void createLookupServices();
    // Unbinds every service's handlers, then deletes the services.
    void deleteLookupServices();
    // A server reached by two addresses (a host name and its address, or two lookups) is one
    // server: once its hello names a serial that an older connection already has, the newer
    // connection closes.
    void closeIfServerAlreadyConnected(uint16_t connectionId);
    // Needs connectionMapLock.
    bool isDuplicateLocked(const Transport& transport, const wxString& serverSerial);
    // Main thread: true when a connection to host and port (letter case aside) exists, in
    // whatever state; the manual list's rescan then makes no transport for it.
    bool hasConnectionTo(const wxString& host, int port);
    // A connection's host in lower case and its port.
    using Endpoint = std::pair<wxString, int>;
    static Endpoint endpointOf(const Transport& transport);
    void refreshThreadRoutine();
    void shutdownThreadRoutine();
    // The shutdown's first steps: no more refreshes and lookups, every connection asked to close.
    void stopLookupsAndCloseAll();
    // Main thread, for a shutdown without its thread: its last step once the map is empty.
    void finishShutdownIfEmpty();
    // Sets stopping and wakes the pauses of both threads.
    void beginStopping();
    // Waits up to the given time; true when the shutdown began meanwhile.
    bool pauseUnlessStopping(std::chrono::milliseconds time);

    std::thread refreshThread;
    std::thread shutdownThread;
    std::mutex connectionMapLock;
    std::condition_variable connectionsGone;
    std::vector<std::unique_ptr<LookupService>> lookupServices;
    std::atomic<bool> stopping{false};
    std::mutex stopLock;
    std::condition_variable stopCondition;
    bool rejectNewConnections = false;
    // Main thread: a second EVT_SHUTDOWN finds the shutdown under way.
    bool shutdownStarted = false;
    // Main thread: the shutdown had no thread, and finishes when the last connection is deleted.
    bool finishWhenEmpty = false;
    // Main thread: connections being closed as duplicates; they no longer count as the server's.
    std::set<uint16_t> closingDuplicates;
    // Main thread: logged once each time the connection limit is reached.
    bool limitLogged = false;
    // Servers decide how often these happen (announcing one serial under many addresses).
    RateLimitedLog peerLog;
    std::atomic<ClientDriver*>& clientDriver;
    Application* application;
    std::map<uint16_t, std::unique_ptr<Connection>> connections;
    // Guarded like connections and changed with it: how many of them were made to each
    // endpoint, so that a duplicate by host and port is found without walking them all.
    std::map<Endpoint, unsigned> endpoints;
    uint16_t nextConnectionId = 1;
    EventBindings bindings;
    // EVT_SERVER_FOUND stays bound until the manager is destroyed: an announcement a service
    // posted just before it stopped may still be queued after the shutdown finished, and its
    // transport (perhaps with an open socket) must not be lost with the event.
    EventBindings serverFoundBinding;
};
