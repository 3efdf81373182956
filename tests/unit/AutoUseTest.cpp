// Auto-use: free devices used by the stored rules when announced, the devices that wait for
// their next announcement, the toggles that flip a rule, and the clear.

#include <algorithm>
#include <tuple>

#include "DeviceUseFixture.h"
#include "LogCapture.h"
#include "app/payloads/BindAckEvent.h"
#include "app/payloads/ClearAutoUsePayload.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/ToggleAutoUsePayload.h"

namespace {

using namespace std::chrono_literals;

class AutoUseTest : public DeviceUseFixture {
protected:
    void SetUp() override
    {
        DeviceUseFixture::SetUp();
        // Only the announcements and toggles: EVT_USE_DEVICE is counted, not carried out.
        bindApplication({EVT_CONNECTION_STATE, EVT_DEVICE_STATE, EVT_CLEAR_AUTO_USE, EVT_TOGGLE_AUTO_USE_ALL,
                         EVT_TOGGLE_AUTO_USE_HUB, EVT_TOGGLE_AUTO_USE_DEVICE_PORT, EVT_TOGGLE_AUTO_USE_DEVICE,
                         EVT_TOGGLE_AUTO_USE_PORT, EVT_AUTO_USE_DEVICE_PORT_REQUEST, EVT_AUTO_USE_DEVICE_REQUEST,
                         EVT_AUTO_USE_PORT_REQUEST, EVT_AUTO_USE_HUB_REQUEST});
        connect(connection(1, "Hub"));
    }
    // Returns every EVT_USE_DEVICE payload the bus saw, in order; in the braces the address comes
    // first and the connection second, so {7, 1} is device 7 on connection 1.
    std::vector<QualifiedAddressPayload> uses() const { return bus.payloads<QualifiedAddressPayload>(EVT_USE_DEVICE); }
    // Counts the events held in the application's delayedEvents, which is where a use waits when a
    // delay applies instead of being posted at once.
    size_t waiting() { return app().delayedEvents.waiting(); }

    BusRecorder bus{EVT_USE_DEVICE};
};

TEST_F(AutoUseTest, EveryFreeAnnouncementOfAnAutoUsedDeviceAsksForIt)
{
    setConfig("/AutoShare/All", "1");
    announce(device(1, 7));
    announce(device(1, 7));
    announce(device(1, 8, 0x03, 2));  // in use by someone else
    announce(device(1, 9, 0x02));     // in use, not present
    // Device 7 is asked for twice because each free announcement asks again, while devices 8 and 9
    // give nothing.
    EXPECT_EQ(uses(), (std::vector<QualifiedAddressPayload>{{7, 1}, {7, 1}}));
}

TEST_F(AutoUseTest, WhichRuleTextsAreOn)
{
    struct Case {
        const char* key;
        const char* value;
        bool used;
    } cases[] = {
        {"/AutoShare/Hub.50475.1133.7", "1", true},
        {"/AutoShare/Hub.1133.50475.7", "1", false},  // the two ids swapped name another device
        {"/AutoShare/Hub.50475.1133", "1", true},
        {"/AutoShare/Hub.7", "1", true},
        {"/AutoShare/Hub", "1", true},
        {"/AutoShare/Hub", "1 ", false},
        {"/AutoShare/Hub", "01", false},
        {"/AutoShare/Hub", "true", false},
        {"/AutoShare/All", "", false},
    };
    // Each case starts from an empty config and a cleared bus, so the count belongs to that case
    // alone.
    for (const Case& c : cases) {
        {
            // The inner scope ends the config lock before setConfig and announce run.
            auto locked = app().config.lock();
            locked->DeleteAll();
        }
        bus.clear();
        setConfig(c.key, c.value);
        announce(device(1, 7));
        // Only the exact text "1" turns a rule on; "1 ", "01", "true" and the empty value all
        // leave the device unused.
        EXPECT_EQ(uses().size(), c.used ? 1u : 0u) << c.key << "=" << c.value;
    }
}

TEST_F(AutoUseTest, ServerTextThatCannotBeAKeyOnlyMeetsTheAllRule)
{
    // By the rule test, this name gives no server or device keys, so neither the key that escapes
    // the group nor the plain one is ever read.
    connect(connection(2, "../General"));
    setConfig("/General.7", "1");
    setConfig("/AutoShare/../General.7", "1");
    announce(device(2, 7));
    EXPECT_TRUE(uses().empty());
    setConfig("/AutoShare/All", "1");
    announce(device(2, 7));
    EXPECT_EQ(uses().size(), 1u);
}

TEST_F(AutoUseTest, DelayAndKickedDevices)
{
    setConfig("/AutoShare/All", "1");
    // A configured delay of 5 s holds the use of device 7 in the delayed queue instead of posting
    // it.
    setConfig("/General/AutoUseDelaySec", "5");
    {
        auto records = app().connections.lock();
        // The kicked list names device 7 once and device 10 twice, all on connection 1.
        records.kickedDevices() = {{7, 1}, {10, 1}, {10, 1}};
    }
    announce(device(1, 7));
    announce(device(1, 7));  // already waiting for its delayed use: not a second one
    EXPECT_TRUE(uses().empty());
    EXPECT_EQ(waiting(), 1u);
    {
        auto records = app().connections.lock();
        EXPECT_EQ(records.kickedDevices().size(), 3u);  // a configured delay leaves them
    }
    // "abc" is not a delay, so uses go at once unless the device is kicked.
    setConfig("/General/AutoUseDelaySec", "abc");
    announce(device(1, 10));  // kicked: taken back only after 3 s
    EXPECT_TRUE(uses().empty());
    EXPECT_EQ(waiting(), 2u);
    announce(device(1, 8));  // not kicked: at once
    EXPECT_EQ(uses(), (std::vector<QualifiedAddressPayload>{{8, 1}}));
    auto records = app().connections.lock();
    // Announcing device 10 took one of its two entries away: {7, 10, 10} became {7, 10}.
    EXPECT_EQ(records.kickedDevices(), (std::vector<QualifiedAddressPayload>{{7, 1}, {10, 1}}));
}

TEST_F(AutoUseTest, DelayedUseComesAfterItsDelay)
{
    setConfig("/AutoShare/All", "1");
    setConfig("/General/AutoUseDelaySec", "1");
    auto start = std::chrono::steady_clock::now();
    announce(device(1, 7));
    // dispatchUntil handles events until the one use appears or patience runs out.
    ASSERT_TRUE(dispatchUntil([&] { return uses().size() == 1; }));
    // The bound is 10 ms short of the 1 s delay to allow for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 990ms);
}

TEST_F(AutoUseTest, ADeviceLostRightAfterItsBindIsTakenBackOnlyAfterAGrowingWait)
{
    bindApplication({EVT_BIND_ACK});
    setConfig("/AutoShare/All", "1");
    LogCapture capture;
    auto waitLines = [&] {
        std::vector<std::string> found;
        for (const std::string& text : capture.texts())
            if (text.find("after its bind; auto-use waits") != std::string::npos)
                found.push_back(text.substr(text.find("waits")));
        return found;
    };
    auto loseRightAfterBind = [&] {
        // The bind of device 7 on connection 1 is acknowledged, then the device is announced held
        // and then free again, which counts as losing it right after the bind.
        post(EVT_BIND_ACK, BindAckEvent(7, 1, 0));
        announce(device(1, 7, 0x03, 1));
        announce(device(1, 7));
    };
    announce(device(1, 7));
    ASSERT_EQ(uses().size(), 1u);

    for (size_t round = 1; round <= 2; ++round) {
        // The wait doubles each round: 1 << 0 gives 1 s in round 1 and 1 << 1 gives 2 s in round
        // 2.
        const std::chrono::seconds wait(1 << (round - 1));
        const auto lost = std::chrono::steady_clock::now();
        loseRightAfterBind();
        const auto patience = wait + std::chrono::milliseconds(kPatienceMs);
        // The first use came before the loop, so round n expects n + 1 uses in all.
        ASSERT_TRUE(dispatchUntil([&] { return uses().size() == round + 1; }, patience));
        // Only a lower bound: a busy machine makes the wait longer, never shorter.
        EXPECT_GE(std::chrono::steady_clock::now() - lost, wait - 10ms);
    }
    // Each matching line is cut to start at "waits", so only the wait part is compared.
    EXPECT_EQ(waitLines(), (std::vector<std::string>{"waits 1 s before it takes the device again",
                                                     "waits 2 s before it takes the device again"}));

    // A connection that comes back starts afresh.
    connect(connection(1, "Hub", 8));
    connect(connection(1, "Hub"));
    announce(device(1, 7));
    // Clearing drops the earlier lines, so only the wait after the reconnect is checked, and it is
    // back to 1 s.
    capture.clear();
    loseRightAfterBind();
    EXPECT_EQ(waitLines(), std::vector<std::string>{"waits 1 s before it takes the device again"});
}

TEST_F(AutoUseTest, WaitingDevices)
{
    {
        auto records = app().connections.lock();
        records.waitingDevices() = {{7, 1}, {7, 1}, {8, 1}};
    }
    announce(device(1, 7, 0x03, 2));  // in use: one entry goes, nothing is asked
    EXPECT_TRUE(uses().empty());
    announce(device(1, 7));  // free, not auto-used: the other entry goes, one use
    // No entry is left and no rule is on, so this announcement asks nothing, and the only use is
    // the earlier one.
    announce(device(1, 7));
    EXPECT_EQ(uses(), (std::vector<QualifiedAddressPayload>{{7, 1}}));
    setConfig("/AutoShare/Hub.8", "1");
    announce(device(1, 8));  // auto-used: its entry stays
    auto records = app().connections.lock();
    EXPECT_EQ(records.waitingDevices(), (std::vector<QualifiedAddressPayload>{{8, 1}}));
}

TEST_F(AutoUseTest, ClearTakesOnlyTheStar)
{
    setConfig("/AutoShare/All", "1");
    setConfig("/AutoShare/Hub.7", "1");
    for (const char* filter : {"", "All"})
        post(EVT_CLEAR_AUTO_USE, ClearAutoUsePayload(filter));
    dispatchPending();
    EXPECT_EQ(config("/AutoShare/All"), "1");
    post(EVT_CLEAR_AUTO_USE, ClearAutoUsePayload("*"));
    dispatchPending();
    // "<missing>" is what config returns for a key that is absent.
    EXPECT_EQ(config("/AutoShare/All"), "<missing>");
    EXPECT_EQ(config("/AutoShare/Hub.7"), "<missing>");
}

TEST_F(AutoUseTest, DeviceTogglesFlipOneRuleAndSwitchTheSiblingsOff)
{
    announce(device(1, 7));
    post(EVT_AUTO_USE_DEVICE_PORT_REQUEST, QualifiedAddressPayload(7, 1));
    dispatchPending();
    // The device-port rule goes on and its device and port siblings are written "0"; device 7 is
    // free, so it is asked for at once.
    EXPECT_EQ(config("/AutoShare/Hub.50475.1133.7"), "1");
    EXPECT_EQ(config("/AutoShare/Hub.50475.1133"), "0");
    EXPECT_EQ(config("/AutoShare/Hub.7"), "0");
    EXPECT_EQ(uses(), (std::vector<QualifiedAddressPayload>{{7, 1}}));
    post(EVT_AUTO_USE_DEVICE_PORT_REQUEST, QualifiedAddressPayload(7, 1));
    dispatchPending();
    // The second toggle turns the rule off and asks nothing, so the count stays 1.
    EXPECT_EQ(config("/AutoShare/Hub.50475.1133.7"), "0");
    EXPECT_EQ(uses().size(), 1u);

    setConfig("/AutoShare/Hub.7", "1");
    post(EVT_AUTO_USE_DEVICE_REQUEST, QualifiedAddressPayload(7, 1));
    dispatchPending();
    EXPECT_EQ(config("/AutoShare/Hub.50475.1133"), "1");
    EXPECT_EQ(config("/AutoShare/Hub.7"), "0");

    announce(device(1, 7, 0x03, 2));  // in use by another client: the rule flips, nothing asked
    BusRecorder toggles{EVT_TOGGLE_AUTO_USE_PORT};  // bound after the toggle's handler: sees it first
    post(EVT_AUTO_USE_PORT_REQUEST, QualifiedAddressPayload(7, 1));
    post(EVT_AUTO_USE_PORT_REQUEST, QualifiedAddressPayload(99, 1));  // unknown: nothing at all
    dispatchPending();
    EXPECT_EQ(config("/AutoShare/Hub.7"), "1");
    EXPECT_EQ(config("/AutoShare/Hub.50475.1133"), "0");
    // The second use came from the device toggle while device 7 was still free; the port toggle on
    // the held device added none.
    EXPECT_EQ(uses().size(), 2u);
    EXPECT_EQ(toggles.count(EVT_TOGGLE_AUTO_USE_PORT), 1u);
}

TEST_F(AutoUseTest, XmlTogglePayloadActsWithoutARecord)
{
    post(EVT_TOGGLE_AUTO_USE_DEVICE_PORT, ToggleAutoUsePayload("SN", "Far", "", 2, 1, 5, 9, 2));
    dispatchPending();
    // The rule for Far is written although connection 9 has no record; with the last field 2 no
    // use is asked.
    EXPECT_EQ(config("/AutoShare/Far.2.1.5"), "1");
    EXPECT_TRUE(uses().empty());
    post(EVT_TOGGLE_AUTO_USE_DEVICE_PORT, ToggleAutoUsePayload("SN", "Far", "", 2, 1, 5, 9, 0));
    post(EVT_TOGGLE_AUTO_USE_DEVICE_PORT, ToggleAutoUsePayload("SN", "Far", "", 2, 1, 5, 9, 0));
    dispatchPending();
    // The two toggles turn the rule off and then on again, and only the second asks for device 5
    // on connection 9.
    EXPECT_EQ(uses(), (std::vector<QualifiedAddressPayload>{{5, 9}}));
    // A name that would leave the group is refused.
    post(EVT_TOGGLE_AUTO_USE_PORT, ToggleAutoUsePayload("SN", "../General", "", 2, 1, 5, 9, 0));
    dispatchPending();
    // The refused name leaves no key outside the group.
    EXPECT_EQ(config("/General.5"), "<missing>");
}

TEST_F(AutoUseTest, HubAndAllToggles)
{
    connect(connection(2, "Hub"));  // a second server of that name
    connect(connection(3, "Other"));
    announce(device(1, 1));
    announce(device(1, 2, 0x03, 1));
    announce(device(2, 1));
    announce(device(3, 1));
    BusRecorder toggles{EVT_TOGGLE_AUTO_USE_HUB};
    post(EVT_AUTO_USE_HUB_REQUEST);  // no name: no server has an empty one
    // Names are compared exactly, so "hub" matches neither server.
    postStringEvent(EVT_AUTO_USE_HUB_REQUEST, "hub");
    dispatchPending();
    EXPECT_EQ(toggles.count(EVT_TOGGLE_AUTO_USE_HUB), 0u);
    postStringEvent(EVT_AUTO_USE_HUB_REQUEST, "Hub");
    dispatchPending();
    EXPECT_EQ(toggles.count(EVT_TOGGLE_AUTO_USE_HUB), 1u);
    EXPECT_EQ(config("/AutoShare/Hub"), "1");
    auto used = uses();
    std::sort(used.begin(), used.end(),
              [](auto& a, auto& b) { return std::tie(a.connectionId, a.address) < std::tie(b.connectionId, b.address); });
    // Both servers named Hub give their free device 1; device 2, held on connection 1, and the
    // device on Other are not asked for.
    EXPECT_EQ(used, (std::vector<QualifiedAddressPayload>{{1, 1}, {1, 2}}));

    bus.clear();
    post(EVT_TOGGLE_AUTO_USE_ALL);
    dispatchPending();
    EXPECT_EQ(config("/AutoShare/All"), "1");
    // With All on, the free device 1 on each of connections 1, 2 and 3 is asked for.
    EXPECT_EQ(uses().size(), 3u);
    post(EVT_TOGGLE_AUTO_USE_ALL);
    dispatchPending();
    EXPECT_EQ(config("/AutoShare/All"), "0");
    // Turning All off writes "0" and asks nothing new.
    EXPECT_EQ(uses().size(), 3u);

    bus.clear();
    setConfig("/General/AutoUseDelaySec", "2");
    post(EVT_TOGGLE_AUTO_USE_ALL);
    dispatchPending();
    EXPECT_TRUE(uses().empty());
    // With a 2 s delay, the three uses wait in the delayed queue instead of being posted.
    EXPECT_EQ(waiting(), 3u);
}

} // namespace
