// The connection manager: ids, duplicates, limits, the close requests it sends, and the
// shutdown of everything, against Python protocol test servers on loopback.

#include <condition_variable>
#include <mutex>
#include <set>

#include <netinet/in.h>
#include <sys/socket.h>

#include "BusRecorder.h"
#include "ConnectionHarness.h"
#include "app/payloads/HostPortPayload.h"
#include "app/payloads/LookupStateControlEvent.h"
#include "net/Connection.h"
#include "net/LookupService.h"
#include "net/ReverseLookupService.h"

namespace {

// The snapshot state of a closed connection.
constexpr int kClosed = 8;

// Binding to port 0 on loopback lets the kernel choose a free port, which getsockname reads back.
// The probe is then closed, so the port is free afterwards but not held.
int unusedPort()
{
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// A socket connected to port on loopback, as a reverse listener would have accepted it.
int connectedSocket(int port)
{
    // Returns -1 when nothing accepts on that port.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

size_t connectionCount(ManagerHarness& h)
{
    return h.manager->connectionCount();
}

// findFreeId starts at start and skips taken ids, wraps from 65535 to 1, and never returns 0
// unless every id is taken. For example, start 65534 with {65534, 65535, 1} taken tries 65534,
// then 65535, wraps past 0 to 1, and returns 2.
TEST(ConnectionManager, IdsCountUpSkipIdsInUseAndNeverGiveZero)
{
    struct Case {
        uint16_t start;
        std::set<uint16_t> taken;
        uint16_t expected;
    };
    const Case cases[] = {
        {1, {}, 1},
        {2, {1}, 2},
        {1, {1, 2, 3}, 4},
        {0, {}, 1},
        {65535, {}, 65535},
        {65535, {65535}, 1},
        {65534, {65534, 65535, 1}, 2},
    };
    for (const Case& c : cases) {
        uint16_t id = ConnectionManager::findFreeId(c.start, [&](uint16_t v) { return c.taken.count(v) != 0; });
        EXPECT_EQ(id, c.expected) << "start " << c.start;
    }
    // When every id is taken, the result is 0.
    EXPECT_EQ(ConnectionManager::findFreeId(7, [](uint16_t) { return true; }), 0);
}

// Ids follow the order of the announcements, and each id matches its server's port.
TEST(ConnectionManager, ConnectionsGetIdsFromOneUpward)
{
    HubProcess a({"--serial", "A"}), b({"--serial", "B"}), c({"--serial", "C"});
    ManagerHarness h;
    h.attach(a);
    h.announceHub(a, "a");
    h.announceHub(b, "b");
    h.announceHub(c, "c");
    ASSERT_TRUE(pumpUntil([&] { return connectionCount(h) == 3; }));
    auto lock = h.manager->lockMap();
    for (uint16_t id : {1, 2, 3}) {
        ASSERT_NE(h.manager->findLocked(id), nullptr);
        EXPECT_EQ(h.manager->findLocked(id)->getConnectionId(), id);
    }
    EXPECT_EQ(h.manager->findLocked(1)->getTransport()->getPort(), a.port);
    EXPECT_EQ(h.manager->findLocked(3)->getTransport()->getPort(), c.port);
}

// The second announcement comes only after the first server is connected, so its serial is already
// known.
TEST(ConnectionManager, TwoServersWithOneSerialGiveOneConnection)
{
    HubProcess first({"--serial", "SAME"}), second({"--serial", "SAME"});
    ManagerHarness h;
    h.attach(first);
    h.attach(second);
    h.announceHub(first, "SAME");
    ASSERT_TRUE(first.waitFor("GOT", MSG_CLIENT_READY));
    h.announceHub(second, "SAME");
    pumpFor(300);
    EXPECT_EQ(connectionCount(h), 1u);
    // The second server sees no connection at all within the wait.
    EXPECT_FALSE(second.waitFor("ACCEPT", -1, 0, 200));
}

// The first connection was announced under "hub:17602" and learns "HUB-7" only from the hello,
// which state 3 follows.
TEST(ConnectionManager, TheServerSerialFromTheHelloAlsoCountsAsDuplicate)
{
    // The first lookup knew the server by another text; after the hello the connection
    // carries the server's own serial, which a second announcement names.
    HubProcess hub({"--serial", "HUB-7"}), twin({"--serial", "HUB-7"});
    ManagerHarness h;
    h.attach(hub);
    h.announceHub(hub, "hub:17602");
    ASSERT_TRUE(h.waitState(1, 3));
    h.announceHub(twin, "HUB-7");
    pumpFor(300);
    EXPECT_EQ(connectionCount(h), 1u);
}

// Both connections reach state 3 before the duplicate shows; then the newer one is closed and the
// older one kept.
TEST(ConnectionManager, OneServerReachedByTwoAddressesKeepsItsOlderConnection)
{
    // Two lookups name one server differently (a host name and its address); only the
    // server's hello tells they are the same. Announced together, both connect; one stays.
    HubProcess first({"--serial", "SAME"}), second({"--serial", "SAME"});
    ManagerHarness h;
    h.attach(first);
    h.announceHub(first, "first:1");
    h.announceHub(second, "second:2");
    ASSERT_TRUE(pumpUntil([&] { return h.snapshots.sawState(1, 3) && h.snapshots.sawState(2, 3); }));
    ASSERT_TRUE(pumpUntil([&] { return connectionCount(h) == 1; }));
    pumpFor(300);
    EXPECT_EQ(connectionCount(h), 1u);
    EXPECT_TRUE(logContains(h.log, "Server SAME is already connected as connection"));

    // Later announcements of the one that was closed are duplicates of the one that stayed.
    h.announceHub(second, "SAME");
    pumpFor(300);
    EXPECT_EQ(connectionCount(h), 1u);
}

// Nothing listens on the port, but connections exist in the map as soon as the announcements are
// dispatched. The three host spellings with one port give one connection, and the next port,
// wrapped to 1 past 65535, gives the second.
TEST(ConnectionManager, SameHostAndPortIsADuplicateInAnyLetterCase)
{
    ManagerHarness h;
    const int port = unusedPort();
    h.announce("server1", port, "entry-1");
    h.announce("Server1", port, "entry-2");
    h.announce("SERVER1", port, "entry-3");
    h.announce("server1", port + 1 == 65536 ? 1 : port + 1, "entry-4");
    dispatchPending();
    EXPECT_EQ(connectionCount(h), 2u);
}

TEST(ConnectionManager, ARescanAnnouncesOnlyTheManualEntriesWithoutAConnection)
{
    HubProcess hub;
    ManagerHarness h;
    h.attach(hub);
    // Stored in another letter case than the connection's host: still the same server.
    h.app.writeConfigString("/Settings/ManualHubs", wxString::Format("LocalHost:%d", hub.port));
    ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_READY)); // the first scan, a second after start
    const wxString fresh = wxString::Format("localhost:%d", unusedPort());
    h.app.writeConfigString("/Settings/ManualHubs", wxString::Format("LocalHost:%d,%s", hub.port, fresh));

    // Records every EVT_SERVER_FOUND posted, including those the manager handles itself.
    BusRecorder found({EVT_SERVER_FOUND});
    postEvent(EVT_RESCAN_MANUAL_HUBS);
    dispatchPending();
    std::vector<wxString> serials;
    for (const auto& payload : found.payloads<LookupStateChangePayload>(EVT_SERVER_FOUND))
        serials.push_back(payload.serverSerial);
    // The announcement's serial is the entry text, so only the fresh entry was announced.
    EXPECT_EQ(serials, std::vector<wxString>{fresh});
    EXPECT_FALSE(hub.waitFor("ACCEPT", -1, 2, 300)) << "the connected server was connected to again";
}

TEST(ConnectionManager, RejectedAndAcceptedAgain)
{
    HubProcess hub;
    ManagerHarness h;
    h.attach(hub);
    // While rejecting, the announcement makes no connection, and accepting again lets the same
    // server connect.
    postEvent(EVT_REJECT_NEW_CONNECTIONS);
    h.announceHub(hub, "s");
    pumpFor(200);
    EXPECT_EQ(connectionCount(h), 0u);
    postEvent(EVT_ACCEPT_NEW_CONNECTIONS);
    h.announceHub(hub, "s");
    ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_READY));
    EXPECT_EQ(connectionCount(h), 1u);
}

// A transport whose connect waits until the test lets it fail, so connections stay in the
// map for as long as the test needs them there.
struct ConnectGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    // open is set under the lock and the waiters are woken after it, so a waiter cannot miss the
    // change.
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

// Socket -1 and port 1: the connection must call connect, which blocks on the gate. It then
// returns "held", the result the comment above the gate treats as a failure.
class HeldTransport : public TCPTransport {
public:
    HeldTransport(ConnectGate& gate, Application* app, const wxString& host)
        : TCPTransport(-1, app, host, 1, false), gate(gate)
    {
    }
    wxString connect() override
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.opened.wait(lock, [&] { return gate.open; });
        return "held";
    }

private:
    ConnectGate& gate;
};

// Every announcement names its own host and serial, so none is a duplicate, and the transports
// block so all connections stay.
TEST(ConnectionManager, AnnouncementsBeyondTheLimitAreDropped)
{
    ManagerHarness h;
    ConnectGate gate;
    const size_t limit = ConnectionManager::kMaxConnections;
    for (size_t i = 0; i < limit + 10; ++i)
        postEvent(EVT_SERVER_FOUND,
                  LookupStateChangePayload(new HeldTransport(gate, &h.app, wxString::Format("host-%u", unsigned(i))),
                                           nullptr, wxString::Format("s%u", unsigned(i))));
    dispatchPending();
    EXPECT_EQ(connectionCount(h), limit);
    int lines = 0;
    for (const std::string& line : h.log.texts())
        lines += line.find("Already 256 server connections, not connecting to host-256:1") != std::string::npos;
    EXPECT_EQ(lines, 1);
    // Unblocks every connect so the shutdown can close the connections.
    gate.release();
    ASSERT_TRUE(h.shutdown());
    EXPECT_EQ(connectionCount(h), 0u);
}

TEST(ConnectionManager, RemovingAManualServerClosesItsConnection)
{
    HubProcess hub;
    ManagerHarness h;
    h.attach(hub);
    h.announce("localhost", hub.port, "localhost:x");
    ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_READY));
    // The host matches in any letter case, but port + 1 is another server, so nothing closes.
    postEvent(EVT_REMOVE_MANUAL_HUB, HostPortPayload("LOCALHOST", hub.port + 1));
    pumpFor(200);
    EXPECT_EQ(connectionCount(h), 1u);
    postEvent(EVT_REMOVE_MANUAL_HUB, HostPortPayload("LocalHost", hub.port));
    ASSERT_TRUE(h.waitGone(1));
    EXPECT_TRUE(hub.waitFor("CLOSED"));
}

TEST(ConnectionManager, AnIpv6ServerIsRemovedByItsBracketedAddress)
{
    HubProcess hub({"--host", "::1"});
    ManagerHarness h;
    h.attach(hub);
    // Announced as "::1" and removed as "[::1]", so the bracketed form names the same server.
    h.announce("::1", hub.port, "[::1]:x");
    ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_READY));
    postEvent(EVT_REMOVE_MANUAL_HUB, HostPortPayload("[::1]", hub.port));
    ASSERT_TRUE(h.waitGone(1));
    EXPECT_TRUE(hub.waitFor("CLOSED"));
}

TEST(ConnectionManager, CloseAllConnectionsClosesEveryOne)
{
    HubProcess a({"--serial", "A"}), b({"--serial", "B"});
    ManagerHarness h;
    // Each wait serves the main thread, which both connections need for their hellos.
    h.attach(a);
    h.attach(b);
    h.announceHub(a, "a");
    h.announceHub(b, "b");
    ASSERT_TRUE(a.waitFor("GOT", MSG_CLIENT_READY));
    ASSERT_TRUE(b.waitFor("GOT", MSG_CLIENT_READY));
    postEvent(EVT_CLOSE_ALL_CONNECTIONS);
    ASSERT_TRUE(pumpUntil([&] { return connectionCount(h) == 0; }));
    EXPECT_TRUE(a.waitFor("CLOSED"));
    EXPECT_TRUE(b.waitFor("CLOSED"));
}

TEST(ConnectionManager, ShutdownClosesEveryConnectionAndTheServersSeeIt)
{
    HubProcess a({"--serial", "A"}), b({"--serial", "B"});
    ManagerHarness h;
    // Each wait serves the main thread, which both connections need for their hellos.
    h.attach(a);
    h.attach(b);
    h.announceHub(a, "a");
    h.announceHub(b, "b");
    ASSERT_TRUE(a.waitFor("GOT", MSG_CLIENT_READY));
    ASSERT_TRUE(b.waitFor("GOT", MSG_CLIENT_READY));
    ASSERT_TRUE(h.shutdown());
    EXPECT_TRUE(h.snapshots.sawState(1, kClosed));
    EXPECT_TRUE(h.snapshots.sawState(2, kClosed));
    EXPECT_TRUE(a.waitFor("CLOSED"));
    EXPECT_TRUE(b.waitFor("CLOSED"));
    // Every service was told to stop before it was deleted.
    EXPECT_TRUE(h.manager->getLookupServices().empty());
}

TEST(ConnectionManager, ShutdownWithoutConnectionsCompletesAtOnce)
{
    ManagerHarness h;
    // With no connections, the shutdown completes within 2 s.
    ASSERT_TRUE(h.shutdown(2000));
}

TEST(ConnectionManager, ServerFoundDuringShutdownIsDroppedAndItsSocketClosed)
{
    HubProcess hub({"--serial", "A"}), late({"--serial", "LATE"});
    ManagerHarness h;
    h.attach(hub);
    h.attach(late);
    h.announceHub(hub, "a");
    ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_READY));
    // Keeps the harness destructor from starting a second shutdown.
    h.shutDown = true;
    postEvent(EVT_SHUTDOWN);
    // Once the server sees its connection close, every close request has been sent; a
    // connection made now would never be closed. This one arrives with an open socket, as
    // from a reverse listener, and may even come after the shutdown finished.
    ASSERT_TRUE(hub.waitFor("CLOSED"));
    int fd = connectedSocket(late.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(late.waitFor("ACCEPT"));
    // The announcement comes after every close request was sent, with an already connected socket.
    h.announce("127.0.0.1", late.port, "late", fd);
    ASSERT_TRUE(pumpUntil([&] { return h.snapshots.shutdownComplete; }));
    EXPECT_TRUE(late.waitFor("CLOSED"));
    // The late server sees its socket closed and never gets a hello within 100 ms.
    EXPECT_FALSE(late.waitFor("GOT", MSG_CLIENT_HELLO, 0, 100));
    EXPECT_EQ(connectionCount(h), 0u);
}

TEST(ConnectionManager, DestroyedWithoutItsShutdownStillClosesItsConnections)
{
    HubProcess hub({"--serial", "A"}), waiting({"--serial", "B", "--no-hello"});
    ManagerHarness h;
    h.attach(hub);
    h.attach(waiting);
    h.announceHub(hub, "a");
    h.announceHub(waiting, "b");
    ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_READY));
    ASSERT_TRUE(waiting.waitFor("GOT", MSG_CLIENT_HELLO));
    // Its reader now waits for the main thread to create the protocol handler.
    waiting.command("hello 1");
    // With both idle callbacks cleared, no wait below dispatches events, so the main thread never
    // serves that reader.
    waiting.idle = nullptr;
    hub.idle = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The manager is destroyed without an EVT_SHUTDOWN. shutDown is set so the harness destructor
    // does not post a shutdown that no manager is left to complete.
    h.manager.reset();
    h.shutDown = true;
    EXPECT_TRUE(hub.waitFor("CLOSED"));
    EXPECT_TRUE(waiting.waitFor("CLOSED"));
}

TEST(ConnectionManager, ATransportWithASocketStartsItsSessionAtOnce)
{
    HubProcess hub;
    ManagerHarness h;
    h.attach(hub);
    int fd = connectedSocket(hub.port);
    ASSERT_GE(fd, 0);
    h.announce("127.0.0.1", hub.port, "127.0.0.1", fd);
    ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_READY));
    // With a socket given, the first snapshot already has state 1.
    EXPECT_EQ(h.snapshots.states(1).front(), 1);
}

TEST(ConnectionManager, LookupServicesExistInOrderAndReverseStartsWhenSwitchedOn)
{
    MemoryConfigApplication app;
    app.writeConfigBool("/General/ReverseLookup", true);
    std::atomic<ClientDriver*> driver{nullptr};
    auto manager = std::make_unique<ConnectionManager>(&app, driver);
    std::vector<std::string> names;
    for (const auto& service : manager->getLookupServices())
        names.push_back(service->getName().ToStdString());
    // The Reverse service is at index 3 and is started at construction because the setting is on.
    EXPECT_EQ(names, (std::vector<std::string>{"Bonjour", "Bonjour SSL", "Manual", "Reverse", "SSLReverse"}));
    EXPECT_TRUE(static_cast<ReverseLookupService&>(*manager->getLookupServices()[3]).isStarted());
    // "reverse" matches no service name, so nothing changes.
    postEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent("reverse", 1)); // names are case-sensitive
    dispatchPending();
    EXPECT_TRUE(static_cast<ReverseLookupService&>(*manager->getLookupServices()[3]).isStarted());
    // Action 1 sent to "Reverse" stops that service.
    postEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent("Reverse", 1));
    dispatchPending();
    EXPECT_FALSE(static_cast<ReverseLookupService&>(*manager->getLookupServices()[3]).isStarted());
    manager.reset();
}

TEST(ConnectionManager, RefreshesTheLookupsEveryPeriod)
{
    MemoryConfigApplication app;
    // Period 0 is raised to 1 s and logged, so two refreshes arrive within the wait.
    app.setLong("/General/AutoRefreshLookupPeriod", 0); // too short: one second
    std::atomic<ClientDriver*> driver{nullptr};
    LogCapture log;
    struct Count {
        int refreshes = 0;
        void take(wxThreadEvent& e)
        {
            e.Skip();
            LookupStateControlEvent control;
            // A refresh is a control event with an empty service name and action 2. Skip passes
            // each event on to the other handlers.
            if (takePayload(e, control) && control.serviceName.empty() && control.action == 2)
                ++refreshes;
        }
    } count;
    EventBindings bindings;
    bindings.bind(EVT_LOOKUP_CONTROL, &Count::take, &count);
    auto manager = std::make_unique<ConnectionManager>(&app, driver);
    ASSERT_TRUE(pumpUntil([&] { return count.refreshes >= 2; }));
    EXPECT_TRUE(logContains(log, "Lookup refresh period of 0 s is too short, using 1 s"));
    manager.reset();
}

// Connect, exchange hellos, close: by the client, by the server, by both at once. Run under
// ThreadSanitizer and AddressSanitizer/LeakSanitizer, this is where races and leaks of the
// connection threads show.
TEST(ConnectionManager, TwoHundredConnectAndCloseCycles)
{
    HubProcess hub;
    // Pings every second, and a connection times out after 30 s without an answer.
    ManagerHarness h(/*pingInterval=*/1, /*pingTimeout=*/30);
    h.attach(hub);
    for (int cycle = 1; cycle <= 200; ++cycle) {
        SCOPED_TRACE(cycle);
        // Each connection is gone before the next one is announced, and the test expects ids to
        // keep counting up, so cycle n gets id n.
        const uint16_t id = static_cast<uint16_t>(cycle);
        h.announceHub(hub, wxString::Format("cycle-%d", cycle));
        ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_READY, cycle));
        // The remainder picks who closes: 0 the client, 1 the server, 2 both at once.
        switch (cycle % 3) {
        case 0:
            h.closeConnection(id);
            break;
        case 1:
            hub.command("close " + std::to_string(cycle));
            break;
        default:
            hub.command("close " + std::to_string(cycle));
            h.closeConnection(id);
            break;
        }
        // Each cycle waits until the id has left the map, so no two cycles overlap.
        ASSERT_TRUE(h.waitGone(id));
    }
    ASSERT_TRUE(h.shutdown());
}

} // namespace
