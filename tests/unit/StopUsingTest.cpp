// Stop using: one device (rules reset, before-unbind script, refusal for someone else's device),
// all devices by filter, all held devices, and the unbind answers that tell of a kick.

#include <stdlib.h>
#include <unistd.h>


#include "DeviceUseFixture.h"
#include "HeldLogClock.h"
#include "TempFiles.h"
#include "LogCapture.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/StringPayload.h"
#include "app/payloads/UnbindAckEvent.h"

namespace {

using namespace std::chrono_literals;

// All the stop requests the client sends go onto the bus as perform-stop events, and this fixture
// records only those, so each test counts exactly what would go out.
class StopUsingTest : public DeviceUseFixture {
protected:
    void SetUp() override
    {
        DeviceUseFixture::SetUp();
        bindAllDeviceUse();
        // The hosts and ports given here are what the stop-all filters are matched against.
        ConnectionEvent first = connection(1, "Hub");
        first.host = "10.0.0.1";
        first.port = 17602;
        ConnectionEvent second = connection(2, "Two");
        second.host = "10.0.0.2";
        second.port = 5000;
        connect(first);
        connect(second);
        announce(device(1, 1, 0x03, 1));  // held here
        announce(device(1, 2, 0x03, 2));  // held by another client
        announce(device(1, 3, 0x01));     // free
        announce(device(1, 4, 0x02, 1));  // held here, not present
        announce(device(2, 1, 0x03, 1));
    }
    std::vector<QualifiedAddressPayload> stops() const
    {
        return bus.payloads<QualifiedAddressPayload>(EVT_PERFORM_STOP_USING_DEVICE);
    }
    void stopAll(const wxString& filter)
    {
        // Clearing first makes each case count only the stops of its own filter.
        bus.clear();
        post(EVT_STOP_USING_ALL, StringPayload(filter));
        dispatchPending();
    }
    std::string read(const char* name) { return readFile(dir.file(name)); }

    TempDir dir;
    BusRecorder bus{EVT_PERFORM_STOP_USING_DEVICE};
};

TEST_F(StopUsingTest, HeldDeviceResetsRulesOnAtOneRunsTheMostSpecificScriptThenSends)
{
    setConfig("/AutoShare/Hub", "1");
    setConfig("/AutoShare/All", "1");
    setConfig("/AutoShare/Hub.1", "true");
    // 50475 and 1133 are 0xC52B and 0x046D, the same ids as in the script keys below.
    setConfig("/AutoShare/Hub.50475.1133", "");
    setConfig("/Events/onClientBeforeUnbind.046d.c52b.1.Hub", wxString::Format("echo specific >> %s", dir.file("s")));
    setConfig("/Events/onClientBeforeUnbind.Hub", wxString::Format("echo server >> %s", dir.file("s")));
    post(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(1, 1));
    ASSERT_TRUE(dispatchUntil([&] { return stops().size() == 1; }));
    // Only the device-specific script runs; the server-wide one is skipped once a more specific
    // one exists.
    EXPECT_EQ(read("s"), "specific\n");
    // The server's auto-share rule and the rule for all servers are switched off. The per-address
    // rule and the id rule keep their values, and no new per-address id rule is created.
    EXPECT_EQ(config("/AutoShare/Hub"), "0");
    EXPECT_EQ(config("/AutoShare/All"), "0");
    EXPECT_EQ(config("/AutoShare/Hub.1"), "true");
    EXPECT_EQ(config("/AutoShare/Hub.50475.1133"), "");
    EXPECT_EQ(config("/AutoShare/Hub.50475.1133.1"), "<missing>");
    EXPECT_EQ(stops(), (std::vector<QualifiedAddressPayload>{{1, 1}}));
}

TEST_F(StopUsingTest, SomeoneElsesDeviceOrNoRecordNeedsAdministratorOrDaemon)
{
    setConfig("/AutoShare/Hub", "1");
    setConfig("/Events/onClientBeforeUnbind.Hub", wxString::Format("echo ran >> %s", dir.file("s")));
    // Address 2 is held by another client, address 9 has no record, and connection 77 does not
    // exist. Without admin mode, none of the three may be sent.
    post(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(2, 1));
    post(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(1, 9));
    post(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(77, 1));
    dispatchPending();
    // The second dispatch after the pause catches any work that finished late, so an empty result
    // is not just too early.
    std::this_thread::sleep_for(100ms);
    dispatchPending();
    EXPECT_TRUE(stops().empty());
    EXPECT_EQ(read("s"), "");

    app().adminMode = true;
    // Connection 77 is not posted again.
    post(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(2, 1));
    post(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(1, 9));
    ASSERT_TRUE(dispatchUntil([&] { return stops().size() == 2; }));
    // Only the known device ran the script; no rule was touched.
    app().scriptRunner.stop(std::chrono::milliseconds(kPatienceMs));
    EXPECT_EQ(read("s"), "ran\n");
    EXPECT_EQ(config("/AutoShare/Hub"), "1");
    auto sent = stops();
    // Sorted because the order in which the two stops arrive is not part of what is checked.
    std::sort(sent.begin(), sent.end(), [](auto& a, auto& b) { return a.connectionId < b.connectionId; });
    EXPECT_EQ(sent, (std::vector<QualifiedAddressPayload>{{2, 1}, {1, 9}}));
}

TEST_F(StopUsingTest, StopAllFilters)
{
    struct Case {
        const char* filter;
        size_t fromFirst, fromSecond;
    } cases[] = {
        {"", 3, 1},  // every present device, whoever uses it
        {"10.0.0.1", 3, 0},
        {"10.0.0.2:5000", 0, 1},
        {"10.0.0.2:5001", 0, 0},
        {"10.0.0.2:50x", 0, 0},
        {"10.0.0.2:", 0, 0},
        {"10.0.0.", 0, 0},
        {"abcdefghij-klmnopqrst", 0, 0},  // a Farreach address
    };
    for (const Case& c : cases) {
        stopAll(c.filter);
        size_t first = 0, second = 0;
        for (const auto& stop : stops())
            (stop.connectionId == 1 ? first : second)++;
        EXPECT_EQ(first, c.fromFirst) << c.filter;
        EXPECT_EQ(second, c.fromSecond) << c.filter;
    }
    stopAll("10.0.0.1");
    // A host filter stops the first connection's present devices in address order.
    EXPECT_EQ(stops(), (std::vector<QualifiedAddressPayload>{{1, 1}, {2, 1}, {3, 1}}));
}

TEST_F(StopUsingTest, StopAllLocalTakesHeldPresentDevices)
{
    post(EVT_STOP_USING_ALL_LOCAL);
    dispatchPending();
    auto sent = stops();
    std::sort(sent.begin(), sent.end(), [](auto& a, auto& b) { return a.connectionId < b.connectionId; });
    // Only devices held by this client and present are stopped: address 1 on each connection. The
    // device held here but absent, and the devices held by others, are left alone.
    EXPECT_EQ(sent, (std::vector<QualifiedAddressPayload>{{1, 1}, {1, 2}}));
}

TEST_F(StopUsingTest, UnbindAnswersAndKicks)
{
    setConfig("/Events/onClientAfterUnbind.046d.c52b", wxString::Format("echo $0 >> %s", dir.file("a")));
    setConfig("/Events/onClientAfterUnbind.Hub", wxString::Format("echo server >> %s", dir.file("a")));
    // The allowance earns a line back every few seconds: the count must not depend on how
    // long the scripts and events take.
    HeldLogClock clock;
    LogCapture capture;
    // Clears any allowance that earlier tests used up, so the burst below starts full.
    RateLimitedLog::resetSharedForTests();
    for (int i = 0; i < 12; ++i)
        post(EVT_UNBIND_ACK, UnbindAckEvent(1, 1, 2));
    post(EVT_UNBIND_ACK, UnbindAckEvent(2, 1, 2));   // someone else's: no kick
    post(EVT_UNBIND_ACK, UnbindAckEvent(3, 1, 0));
    post(EVT_UNBIND_ACK, UnbindAckEvent(99, 1, 2));  // unknown device: no script
    dispatchPending();
    app().scriptRunner.stop(std::chrono::milliseconds(kPatienceMs));
    std::string ran = read("a");
    // Fourteen lines: twelve for address 1 and one each for addresses 2 and 3. The unknown address
    // 99 runs nothing, and the server-wide script never runs because a more specific one matches.
    EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 14);
    EXPECT_EQ(ran.find("server"), std::string::npos);
    auto texts = capture.texts();
    // The server repeats it at will: the line is the server's to cause, not to multiply.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "You were just kicked off 'Widget 1'"), RateLimitedLog::kBurst);
    auto records = app().connections.lock();
    // Twelve kicks of the same device are recorded only up to the per-device limit.
    EXPECT_EQ(records.kickedDevices(),
              std::vector<QualifiedAddressPayload>(ConnectionRecords::kMaxListEntriesPerDevice, QualifiedAddressPayload(1, 1)));
}

} // namespace
