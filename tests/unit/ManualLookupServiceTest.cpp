/*
 * Checks that ManualLookupService keeps a comma-separated host:port list under
 * /Settings/ManualHubs in an in-memory config, and that it announces each usable entry as an
 * EVT_SERVER_FOUND event. FoundServers binds to that event and records the host, port, TLS flag
 * and serial of each announcement. Fixture builds the config, the recorder and the service in that
 * order. Each test calls the service directly or posts events, then drains the recorder, which
 * dispatches pending events first so that queued announcements reach it.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MemoryConfigApplication.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "app/EventIds.h"
#include "app/payloads/HostPortPayload.h"
#include "app/payloads/LookupStateChangePayload.h"
#include "net/ManualLookupService.h"
#include "net/Transport.h"

namespace {

// Plain copy of one announcement, so the transport can be freed at once and the test can compare
// values.
struct Announcement {
    std::string host;
    int port;
    bool tls;
    std::string serial;
    bool operator==(const Announcement& o) const
    {
        return host == o.host && port == o.port && tls == o.tls && serial == o.serial;
    }
};

// Lets gtest print a failing Announcement as host:port, then tls or plain, then the serial.
std::ostream& operator<<(std::ostream& out, const Announcement& a)
{
    return out << a.host << ":" << a.port << (a.tls ? " tls " : " plain ") << a.serial;
}

// Stands in for the connection manager: takes every announced transport.
struct FoundServers {
    std::vector<Announcement> seen;
    EventBindings bindings;
    // Binding in the constructor means the recorder hears announcements from any service created
    // after it.
    FoundServers() { bindings.bind(EVT_SERVER_FOUND, &FoundServers::take, this); }
    void take(wxThreadEvent& event)
    {
        LookupStateChangePayload found;
        // If the payload cannot be taken, the assertion fails the test and returns from take, so
        // nothing is recorded.
        ASSERT_TRUE(takePayload(event, found));
        // Takes ownership of the transport carried by the payload, so it is deleted once its host,
        // port and TLS flag are copied.
        std::unique_ptr<Transport> transport(found.transport);
        seen.push_back({transport->getHost().ToStdString(), transport->getPort(), transport->isTls(),
                        found.serverSerial.ToStdString()});
    }
    // Dispatches first, so announcements the service has queued are recorded before the list is
    // returned. The swap leaves seen empty, so each announcement comes back from only one drain.
    std::vector<Announcement> drain()
    {
        dispatchPending();
        std::vector<Announcement> out;
        out.swap(seen);
        return out;
    }
};

struct Fixture {
    MemoryConfigApplication app;
    FoundServers found;
    // Declared after app and found, so the service is built once the config and the event binding
    // exist, and it is destroyed before either of them.
    std::unique_ptr<ManualLookupService> service = std::make_unique<ManualLookupService>(&app);
    // Announcements still queued own their transports; take them before the recorder goes.
    ~Fixture() { found.drain(); }

    // The "<unset>" default tells a key that was never written apart from a list that was emptied
    // to "".
    wxString list() { return app.getConfigString("/Settings/ManualHubs", "<unset>"); }
};

TEST(ManualLookupService, AddingStoresLowerCaseAndAnnouncesWhatAScanWouldAnnounce)
{
    Fixture f;
    f.service->addManualHub("Server1", 17602);
    EXPECT_EQ(f.list(), "server1:17602");
    std::vector<Announcement> added = f.found.drain();
    ASSERT_EQ(added.size(), 1u);
    // The host is stored and announced in lower case, and the serial is the stored host:port
    // entry.
    EXPECT_EQ(added[0], (Announcement{"server1", 17602, false, "server1:17602"}));

    // A refresh announces the same server the same way, so the manager sees a duplicate.
    f.service->refresh();
    EXPECT_EQ(f.found.drain(), added);

    // A second add, in any letter case, changes nothing and announces nothing.
    f.service->addManualHub("SERVER1", 17602);
    EXPECT_EQ(f.list(), "server1:17602");
    EXPECT_TRUE(f.found.drain().empty());
}

TEST(ManualLookupService, AddAppendsToTheList)
{
    Fixture f;
    // The existing entry stays first, and the new one follows after a comma.
    f.app.writeConfigString("/Settings/ManualHubs", "myhost:8080");
    f.service->addManualHub("host", 80);
    EXPECT_EQ(f.list(), "myhost:8080,host:80");
}

TEST(ManualLookupService, AddFindsTheServerOfAnEntryWrittenByHand)
{
    Fixture f;
    // The bracketed, upper-case entry matches fe80::1 port 17602, so add appends nothing and
    // announces nothing, and the entry keeps its hand-written form.
    f.app.writeConfigString("/Settings/ManualHubs", "[FE80::1]:17602");
    f.service->addManualHub("fe80::1", 17602);
    EXPECT_EQ(f.list(), "[FE80::1]:17602");
    EXPECT_TRUE(f.found.drain().empty());
}

TEST(ManualLookupService, AddRefusesWhatCannotBeStoredOrReadBack)
{
    Fixture f;
    LogCapture log;
    // The four refusals are a comma in the host, ports 0 and 65536 outside 1 to 65535, and a blank
    // host. Each refusal logs one line, and the key is never written.
    f.service->addManualHub("a,b", 17602);
    f.service->addManualHub("server", 0);
    f.service->addManualHub("server", 65536);
    f.service->addManualHub("  ", 17602);
    EXPECT_EQ(f.list(), "<unset>");
    EXPECT_TRUE(f.found.drain().empty());
    EXPECT_EQ(log.texts().size(), 4u);
}

TEST(ManualLookupService, TlsPortsComeFromTheSslPortList)
{
    Fixture f;
    // Ports named in /General/SSLPort are announced as TLS: here 17700 and 17601, but not 17602.
    f.app.writeConfigString("/General/SSLPort", "17601,17700");
    f.app.writeConfigString("/Settings/ManualHubs", "a:17700,b:17601,c:17602");
    f.service->refresh();
    std::vector<Announcement> seen = f.found.drain();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].tls);
    EXPECT_TRUE(seen[1].tls);
    EXPECT_FALSE(seen[2].tls);
}

TEST(ManualLookupService, ScanSkipsUnusableItems)
{
    Fixture f;
    LogCapture log;
    f.app.writeConfigString("/Settings/ManualHubs",
                            "server1:17602,,bad,other:x,fe80::1:17602,big:70000,zero:0,abcdefghij-klmnopqrstu,Mixed:5");
    f.service->refresh();
    // Skipped items: the empty item, an item with no port, a non-numeric port, 70000, 0, and an
    // item with no colon. fe80::1:17602 splits at its last colon. Mixed:5 is announced with a
    // lower-case host, but its serial keeps the stored case.
    EXPECT_EQ(f.found.drain(), (std::vector<Announcement>{
                                   {"server1", 17602, false, "server1:17602"},
                                   {"fe80::1", 17602, false, "fe80::1:17602"},
                                   {"mixed", 5, false, "Mixed:5"},
                               }));
    // Items are never rewritten by a scan; the two bad ports are named in the log.
    EXPECT_EQ(f.list(), "server1:17602,,bad,other:x,fe80::1:17602,big:70000,zero:0,abcdefghij-klmnopqrstu,Mixed:5");
    // Counts the log lines that name the range; big:70000 and zero:0 give two.
    int portLines = 0;
    for (const std::string& line : log.texts())
        portLines += line.find("outside 1 to 65535") != std::string::npos;
    EXPECT_EQ(portLines, 2);
}

TEST(ManualLookupService, RemoveLeavesTheOtherEntriesInOrder)
{
    struct Case {
        const char* before;
        const char* host;
        int port;
        const char* after;
    };
    // Matching ignores letter case and brackets, and tolerates spaces and leading zeros in stored
    // entries. Removing an absent entry, or asking with port 0, leaves the list as it was.
    // Removing the only entry stores "", not nothing.
    const Case cases[] = {
        {"a:1,b:2,c:3", "b", 2, "a:1,c:3"},
        {"a:1,b:2,c:3", "a", 1, "b:2,c:3"},
        {"a:1,b:2,c:3", "c", 3, "a:1,b:2"},
        {"a:1", "a", 1, ""},
        {"server1:17602", "Server1", 17602, ""},
        {"a:1,b:2", "x", 9, "a:1,b:2"},
        // Written by hand: found as the server a scan connects to for it.
        {"[FE80::1]:17602,b:2", "fe80::1", 17602, "b:2"},
        {"a:1, Host : 080 ", "[host]", 80, "a:1"},
        {"a:1,a:x", "a", 0, "a:1,a:x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        // A fresh fixture per case, so no list or announcement carries over between cases.
        Fixture f;
        f.app.writeConfigString("/Settings/ManualHubs", c.before);
        f.service->removeManualHub(c.host, c.port);
        EXPECT_EQ(f.list(), c.after);
    }
}

TEST(ManualLookupService, EventsAddRemoveAndRescan)
{
    Fixture f;
    postEvent(EVT_ADD_MANUAL_HUB, HostPortPayload("Hub", 4000));
    // The add handler runs only when dispatched. drain then dispatches the announcement the add
    // queued.
    dispatchPending();
    EXPECT_EQ(f.list(), "hub:4000");
    EXPECT_EQ(f.found.drain().size(), 1u);
    // No explicit dispatch is needed here, because drain dispatches both the rescan event and the
    // announcement it produces.
    postEvent(EVT_RESCAN_MANUAL_HUBS);
    EXPECT_EQ(f.found.drain().size(), 1u);
    postEvent(EVT_REMOVE_MANUAL_HUB, HostPortPayload("HUB", 4000));
    dispatchPending();
    EXPECT_EQ(f.list(), "");
}

TEST(ManualLookupService, FirstScanFollowsCreationByOneSecond)
{
    MemoryConfigApplication app;
    app.writeConfigString("/Settings/ManualHubs", "server1:17602");
    FoundServers found;
    const auto created = std::chrono::steady_clock::now();
    ManualLookupService service(&app);
    // Nothing is announced right after construction, even though an entry is already stored.
    EXPECT_TRUE(found.drain().empty());
    std::vector<Announcement> first;
    const auto deadline = created + std::chrono::milliseconds(kPatienceMs);
    // Polls every 5 ms until the first announcement arrives or kPatienceMs has passed since
    // creation.
    while (first.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        first = found.drain();
    }
    // The first scan must come no sooner than one second after the service was created.
    EXPECT_GE(std::chrono::steady_clock::now() - created, std::chrono::milliseconds(1000));
    EXPECT_EQ(first.size(), 1u);
}

} // namespace
