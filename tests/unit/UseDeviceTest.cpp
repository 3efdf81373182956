// Use requests and the server's answers to them: before- and after-bind scripts, one outstanding
// request per device, failures with their messages, retries and rule writes, saved passwords.

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>


#include <cctype>

#include "DeviceUseFixture.h"
#include "HeldLogClock.h"
#include "TempFiles.h"
#include "LogCapture.h"
#include "app/UniqueFd.h"
#include "driver/LinuxClientDriver.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/BindAckEvent.h"
#include "app/payloads/MessageBoxEvent.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/RequestDevicePasswordPayload.h"
#include "app/use/AutoUseRule.h"

namespace {

using namespace std::chrono_literals;

// Each test starts with the fixture's driver installed, connection 1 named Hub, and devices 7 and
// 8 announced on it; the script keys below show both as 046d.c52b.
class UseDeviceTest : public DeviceUseFixture {
protected:
    void SetUp() override
    {
        DeviceUseFixture::SetUp();
        // With a driver in place the use path goes ahead; the test that clears it shows the other
        // case.
        app().clientDriver = &driver;
        bindAllDeviceUse();
        connect(connection(1, "Hub"));
        announce(device(1, 7));
        announce(device(1, 8));
    }
    // Posts the request and runs every pending event, so its effects are visible on return apart
    // from work left to scripts.
    static void use(uint32_t address, uint16_t connectionId = 1)
    {
        post(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
        dispatchPending();
    }
    // Posts the server's answer with the given code, 0 in the success test, and dispatches it at
    // once.
    static void ack(uint32_t address, int code)
    {
        post(EVT_BIND_ACK, BindAckEvent(address, 1, code));
        dispatchPending();
    }
    std::string read(const char* name) { return readFile(dir.file(name)); }
    // A shell command that appends the word and a line feed to a file in the temporary directory,
    // so the file records which scripts ran and in what order.
    wxString appendTo(const char* name, const char* word) { return wxString::Format("echo %s >> %s", word, dir.file(name)); }

    TempDir dir;
    // Records only these four event types; the counts and payloads checked below come from it.
    BusRecorder bus{EVT_PERFORM_USE_DEVICE, EVT_USE_DEVICE_WITH_PASSWORD, EVT_REQUEST_DEVICE_PASSWORD,
                    EVT_DISPLAY_COALESCABLE_MESSAGE_BOX};
};

TEST_F(UseDeviceTest, QualifierForms)
{
    struct Case {
        bool byName, byInterface;
        const char* interfaceName;
        const char* expected;
    } cases[] = {
        {true, false, "eth0", "Hub"}, {false, true, "eth0", "SN1|eth0"}, {false, true, "", "SN1"}, {true, true, "eth0", "Hub|eth0"}};
    for (const Case& c : cases) {
        app().qualifyByName = c.byName;
        app().qualifyByInterface = c.byInterface;
        // In these cases the base is the name when qualifying by name and the serial otherwise;
        // '|' and the interface follow only when qualifying by interface with a non-empty name.
        EXPECT_EQ(app().getServerQualifier("Hub", "SN1", c.interfaceName), c.expected);
    }
}

TEST_F(UseDeviceTest, ToggleAndDelayTexts)
{
    // The value stays set between iterations: each case starts from the previous result unless it
    // sets its own, and the first relies on the key being unset. Only exactly "1" counts as on, so
    // "yes", "" and "1 " all switch it on.
    for (auto [before, after] : std::vector<std::pair<const char*, const char*>>{
             {nullptr, "1"}, {"1", "0"}, {"0", "1"}, {"yes", "1"}, {"", "1"}, {"1 ", "1"}}) {
        if (before)
            setConfig("/AutoShare/T", before);
        // toggle returns whether the rule is on afterwards.
        EXPECT_EQ(AutoUseRule("T").toggle(app().config, AutoUseMatch::server), wxString(after) == "1");
        EXPECT_EQ(config("/AutoShare/T"), after);
    }
    // Leading spaces and a plus sign are accepted and digits are read up to the first other
    // character; negative values and text without digits give 0, and anything above 3600, overflow
    // included, gives 3600.
    for (auto [text, seconds] : std::vector<std::pair<const char*, long>>{
             {"abc", 0}, {"7s", 7}, {"  12", 12}, {"+3", 3}, {"-5", 0}, {"99999999999999999999", 3600}, {"3601", 3600}, {"", 0}})
        EXPECT_EQ(LocalApplication::parseDelaySeconds(text), seconds) << text;
}

TEST_F(UseDeviceTest, UnknownDeviceOrNoDriverPostsNothing)
{
    // A server-wide before-bind script: any request that got as far as the scripts would leave a
    // line in ran.
    setConfig("/Events/onClientBeforeBind.Hub", appendTo("ran", "x"));
    use(9);      // no such device
    use(7, 2);   // no such connection
    // The driver cannot start while another socket holds its name: it cannot be had.
    UniqueFd holder(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un name;
    socklen_t length = LinuxClientDriver::localSocketAddress(name);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&name), length), 0);
    // With no driver installed the request is dropped and the slot stays empty.
    app().clientDriver = nullptr;
    use(7);
    EXPECT_EQ(app().clientDriver.load(), nullptr);
    use(7);      // and each request tries again
    // Leaves time for any script or queued job to finish before checking that neither ran.
    std::this_thread::sleep_for(100ms);
    dispatchPending();
    EXPECT_EQ(bus.count(EVT_PERFORM_USE_DEVICE), 0u);
    EXPECT_EQ(read("ran"), "");
}

TEST_F(UseDeviceTest, EveryBeforeBindScriptRunsMostSpecificFirstThenTheRequest)
{
    setConfig("/Events/onClientBeforeBind.Hub", appendTo("order", "server"));
    setConfig("/Events/onClientBeforeBind.046d.c52b", appendTo("order", "kind"));
    setConfig("/Events/onClientBeforeBind.046d.c52b.7.Hub", appendTo("order", "port"));
    use(7);
    EXPECT_EQ(bus.count(EVT_PERFORM_USE_DEVICE), 0u);  // not before the scripts have run
    ASSERT_TRUE(dispatchUntil([&] { return bus.count(EVT_PERFORM_USE_DEVICE) == 1; }));
    // Most specific first: the port script, then the device kind's, then the server's.
    EXPECT_EQ(read("order"), "port\nkind\nserver\n");
    // The other device of the same kind shares the kind script only, and the server's.
    use(8);
    ASSERT_TRUE(dispatchUntil([&] { return bus.count(EVT_PERFORM_USE_DEVICE) == 2; }));
    EXPECT_EQ(read("order"), "port\nkind\nserver\nkind\nserver\n");
    auto sent = bus.payloads<QualifiedAddressPayload>(EVT_PERFORM_USE_DEVICE);
    // Requests go out in the order asked, each with its address and connection.
    EXPECT_EQ(sent, (std::vector<QualifiedAddressPayload>{{7, 1}, {8, 1}}));
}

TEST_F(UseDeviceTest, ARepeatedRequestIsADebugLineWithinItsConnectionsAllowance)
{
    // The allowance earns a line back every few seconds: the count must not depend on how
    // long the requests take.
    HeldLogClock clock;
    LogCapture capture;
    auto repeats = [&] {
        auto texts = capture.texts();
        return std::count(texts.begin(), texts.end(),
                          "Device 7 on connection 1 was asked for already, waiting for the server's answer");
    };
    wxLog::SetLogLevel(wxLOG_Info); // a normal run
    // The first use sends the request; the other 19 are repeats, logged at debug level and so
    // dropped at this level.
    for (int i = 0; i < 20; ++i)
        use(7);
    EXPECT_EQ(repeats(), 0);
    wxLog::SetLogLevel(wxLOG_Debug); // a debug run: the server still decides nothing
    // All 20 are repeats, as no answer has come; the held clock refills nothing, so exactly kBurst
    // lines get through.
    for (int i = 0; i < 20; ++i)
        use(7);
    EXPECT_EQ(repeats(), long(RateLimitedLog::kBurst));
}

TEST_F(UseDeviceTest, OneOutstandingRequestPerDevice)
{
    // Five requests for 7 send one; 8 is another device and sends its own.
    for (int i = 0; i < 5; ++i)
        use(7);
    use(8);
    EXPECT_EQ(bus.payloads<QualifiedAddressPayload>(EVT_PERFORM_USE_DEVICE),
              (std::vector<QualifiedAddressPayload>{{7, 1}, {8, 1}}));
    ack(7, 1);  // answered: asking again is allowed
    use(7);
    // A bound report also clears the mark, so the next request for 8 goes out: four in all.
    post(EVT_DEVICE_BOUND, QualifiedAddressPayload(8, 1));
    dispatchPending();
    use(8);
    EXPECT_EQ(bus.count(EVT_PERFORM_USE_DEVICE), 4u);
    // A device reported in use, or the connection closing, ends the wait as well.
    announce(device(1, 7, 0x03, 1));
    // The in-use report ended 7's wait, so this is the fifth request.
    use(7);
    // After connection 1 is reported again, device 8 is announced anew and its request is the
    // sixth.
    connect(connection(1, "Hub", 8));
    connect(connection(1, "Hub"));
    announce(device(1, 8));
    use(8);
    EXPECT_EQ(bus.count(EVT_PERFORM_USE_DEVICE), 6u);
}

// The mark of a use request holds while its before-bind scripts run, however long they take,
// and expires only the answer's time after the request left for the server (here at once).
TEST_F(UseDeviceTest, TheOutstandingMarkHoldsWhileTheBeforeBindScriptsRun)
{
    // With a zero answer time a request's mark ends as soon as the request has been sent.
    app().useAnswerTimeout = 0ms;
    // Device 7's script records itself and then polls for the go file, so it runs until the test
    // creates that file.
    setConfig("/Events/onClientBeforeBind.046d.c52b.7.Hub",
              wxString::Format("echo 7 >> %s; while [ ! -e %s ]; do sleep 0.01; done", dir.file("ran"), dir.file("go")));
    setConfig("/Events/onClientBeforeBind.046d.c52b.8.Hub", appendTo("ran", "8"));
    use(7);
    use(7);  // the script still runs: not a second request
    use(8);  // its job follows every job queued before it
    // Releases 7's script; only then can 7's request go out and 8's script start.
    writeFile(dir.file("go"), "");
    ASSERT_TRUE(dispatchUntil([&] { return bus.count(EVT_PERFORM_USE_DEVICE) == 2; }));
    EXPECT_EQ(bus.payloads<QualifiedAddressPayload>(EVT_PERFORM_USE_DEVICE),
              (std::vector<QualifiedAddressPayload>{{7, 1}, {8, 1}}));
    // 8's script ran after 7's, the order their jobs were queued in.
    EXPECT_EQ(read("ran"), "7\n8\n");
    use(7);  // sent, and no answer within the (shortened) time: asking again is allowed
    ASSERT_TRUE(dispatchUntil([&] { return bus.count(EVT_PERFORM_USE_DEVICE) == 3; }));
}

// With the schedule of delayed events full, a delayed use and a power cycle are refused with a
// line each, and the power cycle leaves the port on instead of switching it off for good.
TEST_F(UseDeviceTest, RefusedSchedulesAreLoggedAndAPowerCycleKeepsThePortOn)
{
    // Records power events only.
    BusRecorder power{EVT_PORT_POWER};
    LogCapture capture;
    // Fills the schedule with one-hour entries, so none of them fires during the test.
    for (size_t i = 0; i < DelayedEvents::kMaxEntries; ++i)
        ASSERT_EQ(app().delayedEvents.schedule(1h, [] {}), DelayedEvents::Outcome::kScheduled);
    // Auto-use of everything with a 5-second delay makes the announcement of device 9 ask for a
    // delayed use, the first refusal.
    setConfig("/AutoShare/All", "1");
    setConfig("/General/AutoUseDelaySec", "5");
    announce(device(1, 9));
    post(EVT_POWER_CYCLE_PORT, QualifiedAddressPayload(7, 1));
    dispatchPending();
    // No power event at all: the power-on is scheduled before the port is switched off, and since
    // it could not be, the port is never switched off.
    EXPECT_EQ(power.count(EVT_PORT_POWER), 0u);
    // The first line reports the full count, 65536, which equals the entries scheduled above.
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{
                  "Delayed use of device 9 on connection 1 dropped: 65536 delayed events wait already",
                  "Power cycle of the port of device 7 on connection 1 not done: its power-on could not be scheduled "
                  "(too many delayed events wait)"}));
}

TEST_F(UseDeviceTest, SuccessRunsOnlyTheMostSpecificAfterBindScript)
{
    setConfig("/Events/onClientAfterBind.Hub", appendTo("after", "server"));
    setConfig("/Events/onClientAfterBind.046d.c52b", appendTo("after", "kind"));
    setConfig("/Events/onClientAfterBind.046d.c52b.7.Hub", appendTo("after", "port"));
    ack(0, 0);  // address 0: nothing
    ack(7, 0);
    ack(8, 0);
    // Waits up to kPatienceMs for the scripts to finish so the file is complete.
    app().scriptRunner.stop(std::chrono::milliseconds(kPatienceMs));
    // 7 has a port script and runs only that; 8 has none, so its kind script runs; the server
    // script never runs, as both devices have something more specific.
    EXPECT_EQ(read("after"), "port\nkind\n");
}

// One bind failure: the rules set before, the server's code, whether a password was saved for
// Hub.7, and what must follow.
struct FailureCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> rules;  // rule key suffix after "/AutoShare/", value
    int code;
    bool savedPassword;
    // Expected: rule values after (key suffix, value or "<missing>"), events.
    std::vector<std::pair<const char*, const char*>> after;
    const char* messageBox;       // nullptr: none
    int passwordRequest;          // -1 none, else passwordRejected
    bool passwordSent;
    bool retry;
};

// Rule keys name a port as Hub.7 and a device as Hub.50475.1133; 50475 and 1133 are 0xc52b and
// 0x046d, the parts of 046d.c52b from the script keys in the other order. A rule expected as
// "<missing>" must stay unset.
const FailureCase kFailures[] = {
    {"code 1 not auto-used", {}, 1, false, {{"All", "<missing>"}}, "There was a error using this device.\n", -1, false, false},
    {"code 1 auto-used by All", {{"All", "1"}}, 1, false, {{"All", "1"}, {"Hub.7", "<missing>"}}, nullptr, -1, false, true},
    {"code 6 auto-used, nothing saved",
     {{"Hub.7", "1"}},
     6,
     false,
     {{"All", "0"}, {"Hub", "0"}, {"Hub.50475.1133.7", "0"}, {"Hub.50475.1133", "0"}, {"Hub.7", "0"}},
     nullptr,
     0,
     false,
     false},
    {"code 6 auto-used, password saved", {{"Hub.7", "1"}}, 6, true, {{"Hub.7", "1"}, {"All", "<missing>"}}, nullptr, -1, true, false},
    {"code 4 auto-used by the hub",
     {{"Hub", "1"}},
     4,
     false,
     {{"Hub", "1"}, {"All", "<missing>"}, {"Hub.50475.1133.7", "0"}, {"Hub.50475.1133", "0"}, {"Hub.7", "0"}},
     nullptr,
     -1,
     false,
     false},
    {"code 4 auto-used by the port",
     {{"Hub.7", "1"}},
     4,
     false,
     {{"Hub", "<missing>"}, {"Hub.7", "0"}, {"Hub.50475.1133", "0"}},
     "You are not authorized to access this device.",
     -1,
     false,
     false},
    {"code 7 not auto-used", {}, 7, false, {{"Hub.7", "<missing>"}}, nullptr, 1, false, false},
    {"code 5 auto-used", {{"Hub.7", "1"}}, 5, false, {{"All", "0"}, {"Hub.7", "0"}}, nullptr, -1, false, false},
};

// Runs each case on the full UseDeviceTest setup.
class BindFailureTest : public UseDeviceTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BindFailureTest, Outcome)
{
    const FailureCase& c = GetParam();
    {
        for (auto [key, value] : c.rules)
            setConfig(wxString("/AutoShare/") + key, value);
        // A saved password is stored as the rule key and the password, separated by a comma.
        if (c.savedPassword)
            setConfig("/General/PresavedPasswords", "Hub.7,s3cret");
        // Captures only the lines written while the answer is handled.
        LogCapture capture;
        ack(7, c.code);
        for (auto [key, value] : c.after)
            EXPECT_EQ(config(wxString("/AutoShare/") + key), value) << key;
        auto boxes = bus.payloads<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
        if (c.messageBox) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].message, c.messageBox);
            EXPECT_EQ(boxes[0].style, 0x204);
        } else {
            EXPECT_TRUE(boxes.empty());
        }
        auto requests = bus.payloads<RequestDevicePasswordPayload>(EVT_REQUEST_DEVICE_PASSWORD);
        ASSERT_EQ(requests.size(), c.passwordRequest < 0 ? 0u : 1u);
        if (c.passwordRequest >= 0) {
            EXPECT_EQ(requests[0].passwordRejected, c.passwordRequest == 1);
        }
        auto sent = bus.payloads<AddressConnIdStringPayload>(EVT_USE_DEVICE_WITH_PASSWORD);
        ASSERT_EQ(sent.size(), c.passwordSent ? 1u : 0u);
        if (c.passwordSent) {
            EXPECT_EQ(sent[0].string, "s3cret");
        }
        // A retry is a delayed event, so exactly one waits when a retry was due.
        EXPECT_EQ(app().delayedEvents.waiting(), c.retry ? 1u : 0u);
        auto texts = capture.texts();
        bool retryLogged = std::find(texts.begin(), texts.end(),
                                     "Retrying to use device at address 7 on server Hub (127.0.0.1:17602), the previous "
                                     "bind failed with an error (see server log)") != texts.end();
        EXPECT_EQ(retryLogged, c.retry);
        bool noteLogged = std::find(texts.begin(), texts.end(),
                                    "Note, you are auto-using hub '127.0.0.1' but you are not authorized to use attached "
                                    "device 'Widget 7'") != texts.end();
        // The note comes only for code 4 when the hub rule is the one that auto-used the device.
        EXPECT_EQ(noteLogged, c.code == 4 && !c.rules.empty() && c.rules[0].first == std::string("Hub"));
        // The password must appear in no log line.
        for (const std::string& line : texts)
            EXPECT_EQ(line.find("s3cret"), std::string::npos);
    }
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_':
// "code 1 not auto-used" gives code_1_not_auto_used. The cast keeps isalnum defined for bytes
// above 127.
INSTANTIATE_TEST_SUITE_P(Codes, BindFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST_F(UseDeviceTest, FailureAtAddressZeroOrOfAnUnknownDevice)
{
    // Auto-use of everything is on, yet both answers below are handled as if the device were not
    // auto-used.
    setConfig("/AutoShare/All", "1");
    // Address 0 with code 4 gives the generic error box, not the not-authorized one.
    ack(0, 4);
    post(EVT_BIND_ACK, BindAckEvent(99, 1, 1));  // not in the records: as if not auto-used
    dispatchPending();
    auto boxes = bus.payloads<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].message, "There was a error using this device.\n");
    EXPECT_EQ(boxes[1].message, "There was a error using this device.\n");
    // Neither answer changes the rule.
    EXPECT_EQ(config("/AutoShare/All"), "1");
}

TEST_F(UseDeviceTest, RejectedSavedPasswordIsNotSentAgain)
{
    setConfig("/AutoShare/Hub.7", "1");
    setConfig("/General/PresavedPasswords", "Hub.7,wrong");
    // Code 6 with a saved password sends it once.
    ack(7, 6);
    ASSERT_EQ(bus.count(EVT_USE_DEVICE_WITH_PASSWORD), 1u);
    ack(7, 7);  // the server turned the saved password down
    // A second refusal sends nothing either.
    ack(7, 7);
    EXPECT_EQ(bus.count(EVT_USE_DEVICE_WITH_PASSWORD), 1u);
    auto requests = bus.payloads<RequestDevicePasswordPayload>(EVT_REQUEST_DEVICE_PASSWORD);
    // Each refusal asks the user instead, with the rejected flag set.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].passwordRejected);
    EXPECT_EQ(config("/AutoShare/Hub.7"), "0");  // auto-use no longer tries
    // A new presave lifts the mark.
    post(EVT_PRESAVE_DEVICE_PASSWORD, AddressConnIdStringPayload(7, 1, "newer"));
    dispatchPending();
    // After the new presave, code 6 sends a password again.
    ack(7, 6);
    EXPECT_EQ(bus.count(EVT_USE_DEVICE_WITH_PASSWORD), 2u);
}

TEST_F(UseDeviceTest, DeviceBoundListsAnnouncedDevicesOnly)
{
    // Twenty bound reports for 7, and below one for an address never announced.
    for (int i = 0; i < 20; ++i)
        post(EVT_DEVICE_BOUND, QualifiedAddressPayload(7, 1));
    post(EVT_DEVICE_BOUND, QualifiedAddressPayload(4242, 1));
    dispatchPending();
    auto records = app().connections.lock();
    // Only 7 appears, and its entries stop at kMaxListEntriesPerDevice although 20 were posted.
    EXPECT_EQ(records.waitingDevices(),
              std::vector<QualifiedAddressPayload>(ConnectionRecords::kMaxListEntriesPerDevice, QualifiedAddressPayload(7, 1)));
}

} // namespace
