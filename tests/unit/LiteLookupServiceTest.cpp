/*
 * Tests the multicast DNS lookup service and MdnsSocketSet, the socket set it queries through. The
 * tests cover the lookup timeout setting, starting and stopping by name through control events,
 * the queries sent on the wire, how a run ends, and how many query sockets open. Each fixture test
 * sends wx logging at message level and above into a CapturingLog. It binds an Observer to the
 * status and found events posted on the application object, and drives services by posting a
 * control event and dispatching pending events on the main thread. Network tests run in a private
 * network namespace and are skipped without root. TearDown unbinds every service before destroying
 * it, then dispatches what is left and restores the previous log target.
 */
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/log.h>

#include "MemoryConfigApplication.h"
#include "ScopedNetworkNamespace.h"
#include "TestSupport.h"
#include "app/EventIds.h"
#include "app/Translation.h"
#include "app/payloads/LookupStateChangePayload.h"
#include "app/payloads/LookupStateControlEvent.h"
#include "net/LiteLookupService.h"
#include "net/MdnsSocketSet.h"
#include "net/Transport.h"

namespace {

class CapturingLog : public wxLog {
public:
    std::vector<std::string> lines;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override
    {
        // wx levels count down from fatal error, so this keeps fatal, error, warning and message
        // records and drops status, info, debug and trace.
        if (level <= wxLOG_Message)
            lines.push_back(text.ToStdString());
    }
};

// What the services post on the application object.
struct Observer {
    std::vector<std::string> statusTexts;
    std::vector<std::string> found;
    EventBindings bindings;
    Observer()
    {
        bindings.bind(EVT_SEARCH_STATUS_TEXT, &Observer::onStatus, this);
        bindings.bind(EVT_SERVER_FOUND, &Observer::onFound, this);
    }
    void onStatus(wxThreadEvent& e) { statusTexts.push_back(e.GetString().ToStdString()); }
    // The found payload carries a transport made on the heap; the handler keeps only its host and
    // deletes the transport itself.
    void onFound(wxThreadEvent& e)
    {
        LookupStateChangePayload p;
        ASSERT_TRUE(takePayload(e, p));
        found.push_back(p.transport->getHost().ToStdString());
        delete p.transport;
    }
};

class LiteLookupServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Records other threads logged before go to the previous target, not into this test's.
        wxLog::FlushActive();
        previous = wxLog::SetActiveTarget(log);
        // The flag is a static shared by every service and every test, so each test starts with
        // the waiting text due again.
        LiteLookupService::searchStatusPending = true;
    }
    // Unbinding first means no control event reaches a service while the vector destroys it. The
    // dispatch afterwards drains events posted during shutdown while the observer is still bound.
    // The log is deleted only after the previous target is active again.
    void TearDown() override
    {
        for (auto& s : services)
            s->unbindEvents();
        services.clear();
        dispatch();
        wxLog::SetActiveTarget(previous);
        delete log;
    }
    LiteLookupService* make(const wxString& name, const wxString& type)
    {
        services.push_back(std::make_unique<LiteLookupService>(&app, name, name, type));
        return services.back().get();
    }
    // Dispatching right after posting means isStarted already reflects the action when this
    // returns.
    void control(const wxString& name, int action)
    {
        postEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent(name, action));
        dispatch();
    }
    void dispatch()
    {
        dispatchPending();
        wxLog::FlushActive();
    }
    // Waits (dispatching) until the observer has seen n status texts.
    bool waitForStatusTexts(size_t n)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (observer.statusTexts.size() < n && std::chrono::steady_clock::now() < deadline) {
            dispatch();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return observer.statusTexts.size() >= n;
    }

    MemoryConfigApplication app;
    CapturingLog* log = new CapturingLog;
    wxLog* previous = nullptr;
    Observer observer;
    std::vector<std::unique_ptr<LiteLookupService>> services;
};

// A socket that sees what the services send to the multicast DNS group on lo.
class GroupListener {
public:
    explicit GroupListener(const char* interfaceAddress)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(5353);
        bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
        ip_mreq m{};
        inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
        inet_pton(AF_INET, interfaceAddress, &m.imr_interface);
        joined = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }
    ~GroupListener() { ::close(fd); }
    bool isJoined() const { return joined; }
    // The datagrams that arrive within waitMs.
    std::vector<std::vector<uint8_t>> collect(int waitMs)
    {
        std::vector<std::vector<uint8_t>> got;
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, waitMs) > 0) {
            std::vector<uint8_t> d(9000);
            ssize_t n = ::recv(fd, d.data(), d.size(), 0);
            if (n < 0)
                break;
            d.resize(size_t(n));
            got.push_back(d);
            waitMs = 200;
        }
        return got;
    }

private:
    int fd = -1;
    bool joined = false;
};

// lo with multicast and one more loopback address, so one query socket opens.
bool prepareLoopback(const ScopedNetworkNamespace& ns)
{
    // The address is added only if bringing lo up succeeds.
    return ns.ip("link set lo up multicast on") && ns.ip("addr add 127.0.0.2/8 dev lo");
}

TEST_F(LiteLookupServiceTest, TimeoutIsTheLowEightBitsOfTheSetting)
{
    // -999 marks the case where nothing is written, so the default gives 4; it must come first
    // because later writes stay in app. 260 is 256 + 4, so its low eight bits are 4, and 256 gives
    // 0.
    for (auto [setting, expected] : std::vector<std::pair<long, int>>{{-999, 4}, {0, 0}, {256, 0}, {260, 4}, {7, 7}}) {
        if (setting != -999)
            app.writeConfigLong("/General/BonjourLookupTimeout", setting, false);
        LiteLookupService service(&app, "Bonjour", "Bonjour", "_dudiz._tcp");
        EXPECT_EQ(service.getLookupTimeout(), expected) << setting;
        // A stack service still has to be unbound before it is destroyed at the end of each pass.
        service.unbindEvents();
    }
}

TEST_F(LiteLookupServiceTest, ControlByNameStartsAndStopsOnceWithTheirLogLines)
{
    ScopedNetworkNamespace ns;
    if (!ns.isReady())
        GTEST_SKIP() << "needs root for a private network namespace";
    LiteLookupService* plain = make("Bonjour", "_dudiz._tcp");
    LiteLookupService* tls = make("Bonjour SSL", "_ssl_dudiz._tcp");
    EXPECT_FALSE(plain->isStarted());

    control("bonjour", 0); // names match with their case
    EXPECT_FALSE(plain->isStarted());
    // The second start on a running service adds no log line, as the expected list below shows.
    control("Bonjour", 0);
    control("Bonjour", 0);
    EXPECT_TRUE(plain->isStarted());
    EXPECT_FALSE(tls->isStarted());
    // An empty name reaches every service; plain is already running, so only tls starts and logs.
    control("", 0);
    EXPECT_TRUE(tls->isStarted());
    // Action 3 neither stops plain nor writes a log line; the only stop lines come from the stops
    // that follow.
    control("Bonjour", 3);
    control("", 1);
    control("Bonjour SSL", 1);
    EXPECT_FALSE(plain->isStarted());
    EXPECT_FALSE(tls->isStarted());
    // The most recently bound service gets an event first.
    EXPECT_EQ(log->lines, (std::vector<std::string>{"Auto-find (Bonjour) on", "Auto-find (Bonjour SSL) on",
                                                     "Auto-find (Bonjour SSL) stopped", "Auto-find (Bonjour) stopped"}));
}

TEST_F(LiteLookupServiceTest, AutoFindOnStartsTheServiceAtCreation)
{
    ScopedNetworkNamespace ns;
    if (!ns.isReady())
        GTEST_SKIP() << "needs root for a private network namespace";
    app.writeConfigBool("/General/AutoFind", true);
    EXPECT_TRUE(make("Bonjour", "_dudiz._tcp")->isStarted());
}

TEST_F(LiteLookupServiceTest, ARunSendsTheQuestionFromEachInterfaceAndRefreshSendsItAgain)
{
    ScopedNetworkNamespace ns;
    if (!ns.isReady())
        GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(prepareLoopback(ns));
    GroupListener listener("127.0.0.2");
    ASSERT_TRUE(listener.isJoined());
    // 255 is the largest value kept by the low eight bits, so the run's wait for answers is long
    // enough to outlast the test.
    app.writeConfigLong("/General/BonjourLookupTimeout", 255, false);
    LiteLookupService* service = make("Bonjour", "_dudiz._tcp");

    control("Bonjour", 0);
    auto queries = listener.collect(kPatienceMs);
    ASSERT_EQ(queries.size(), 1u);
    // 35 bytes are the 12-byte header, the 19-byte encoded name and 4 bytes of type and class.
    // Byte 12 is the first label length, 6 for "_dudiz".
    EXPECT_EQ(queries[0].size(), 35u);
    EXPECT_EQ(queries[0][12], 6);
    ASSERT_TRUE(waitForStatusTexts(1));
    EXPECT_EQ(observer.statusTexts[0], translateKey("PLEASE_WAIT_SEARCHING_HUBS").ToStdString());

    // A refresh while auto-find is off leaves the run alone; with auto-find on it starts anew.
    control("", 2);
    // 300 ms of silence shows the refresh (action 2) sent nothing while auto-find was off.
    EXPECT_TRUE(listener.collect(300).empty());
    app.writeConfigBool("/General/AutoFind", true);
    control("", 2);
    EXPECT_EQ(listener.collect(kPatienceMs).size(), 1u);
    EXPECT_TRUE(service->isStarted());

    // The first run ended by the refresh posted the empty status text.
    ASSERT_TRUE(waitForStatusTexts(2));
    EXPECT_EQ(observer.statusTexts[1], "");

    auto before = std::chrono::steady_clock::now();
    control("Bonjour", 1);
    auto took = std::chrono::steady_clock::now() - before;
    // The wait for answers (255 s here) is cut short by the stop, not waited out.
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_FALSE(service->isStarted());
    // A stopped service is not started by a refresh.
    control("", 2);
    EXPECT_TRUE(listener.collect(300).empty());
}

TEST_F(LiteLookupServiceTest, ARunEndsByItselfAfterItsIdleCycles)
{
    ScopedNetworkNamespace ns;
    if (!ns.isReady())
        GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(prepareLoopback(ns));
    // 256 keeps 0 in its low eight bits, so the run does one cycle and ends unprompted.
    app.writeConfigLong("/General/BonjourLookupTimeout", 256, false); // 0: one cycle
    make("Bonjour", "_dudiz._tcp");
    control("Bonjour", 0);
    ASSERT_TRUE(waitForStatusTexts(2));
    EXPECT_EQ(observer.statusTexts[1], "");
    // A run that ended after sending clears the static flag, unlike the run without sockets below.
    EXPECT_FALSE(LiteLookupService::searchStatusPending);
}

TEST_F(LiteLookupServiceTest, ARunWithoutSocketsKeepsTheStatusPending)
{
    ScopedNetworkNamespace ns;
    if (!ns.isReady())
        GTEST_SKIP() << "needs root for a private network namespace";
    // Only 127.0.0.1: no socket, so the run ends at once and the waiting text stays due.
    ASSERT_TRUE(ns.ip("link set lo up"));
    make("Bonjour", "_dudiz._tcp");
    control("Bonjour", 0);
    ASSERT_TRUE(waitForStatusTexts(1));
    control("Bonjour", 1);
    dispatch();
    // The stop added no empty status text, so only the waiting text was posted.
    EXPECT_EQ(observer.statusTexts.size(), 1u);
    EXPECT_TRUE(LiteLookupService::searchStatusPending);
}

TEST_F(LiteLookupServiceTest, DeletingARunningServiceEndsItsRun)
{
    ScopedNetworkNamespace ns;
    if (!ns.isReady())
        GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(prepareLoopback(ns));
    app.writeConfigLong("/General/BonjourLookupTimeout", 255, false);
    make("Bonjour", "_dudiz._tcp");
    control("Bonjour", 0);
    services.front()->unbindEvents();
    // The run's 255 s wait must not keep the destructor from returning.
    services.clear(); // joins the browse thread instead of leaving it running on a freed object
    SUCCEED();
}

TEST(MdnsSocketSet, OneSocketPerAddressUpToThirtyTwoAndNeverOn127001)
{
    ScopedNetworkNamespace ns;
    if (!ns.isReady())
        GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(ns.ip("link set lo up multicast on"));
    {
        MdnsSocketSet sockets;
        ASSERT_TRUE(sockets.open());
        EXPECT_EQ(sockets.size(), 0u);
    }
    for (int i = 1; i <= 40; ++i)
        ASSERT_TRUE(ns.ip("addr add 127.0.1." + std::to_string(i) + "/8 dev lo"));
    MdnsSocketSet sockets;
    ASSERT_TRUE(sockets.open());
    EXPECT_EQ(sockets.size(), 32u);
}

} // namespace
