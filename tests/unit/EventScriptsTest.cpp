// Event scripts: how a script runs (a clean child, off the main thread, in order), the key forms,
// and custom events that store scripts or ask the server for port actions.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "OwnProcess.h"
#include "DeviceUseFixture.h"
#include "TempFiles.h"
#include "LogCapture.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/PortPowerControlPayload.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/use/DeviceUseKeys.h"
#include "app/use/ScriptRunner.h"

namespace {

using namespace std::chrono_literals;

// The child script writes its own open descriptors and its blocked and ignored signal masks into
// files, and the test compares them with what a freshly started process has.
TEST(ScriptRunnerTest, ChildInheritsNoDescriptorSignalSettingOrMask)
{
    // A signal's disposition, and a descriptor left open across exec, belong to the whole process.
    if (!inOwnProcess())
        return;
    TempDir dir;
    // A descriptor that is not close-on-exec, an ignored signal and a blocked one: the child
    // must see none of them.
    int leaked = ::open("/dev/null", O_RDONLY);
    // Descriptor 3 or above lies past stdin, stdout and stderr, so an inherited copy would show up
    // as an extra entry in the listing.
    ASSERT_GE(leaked, 3);
    // The old disposition is kept in previous so the test process gets back exactly what it had
    // once the script has run.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR2, &ignore, &previous);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);

    // The mask, the disposition and the descriptor are put back before any check, so a failing
    // expectation still leaves the process as it was for later tests.
    int status = ScriptRunner::execute(wxString::Format(
        "ls /proc/self/fd > %s; grep -E '^Sig(Blk|Ign)' /proc/self/status > %s", dir.file("fds"), dir.file("sig")));

    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::sigaction(SIGUSR2, &previous, nullptr);
    ::close(leaked);
    EXPECT_EQ(status, 0);
    // ls itself holds 3 for the directory it reads.
    EXPECT_EQ(readFile(dir.file("fds")), "0\n1\n2\n3\n");
    // All-zero masks in /proc status mean the child blocks and ignores nothing, so neither SIGUSR1
    // nor SIGUSR2 reached it altered.
    EXPECT_EQ(readFile(dir.file("sig")), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// execute returns the status as waitpid reports it: exit 1 lands in the high byte as 1 << 8 = 256,
// and death by SIGKILL leaves the signal number 9 in the low bits.
TEST(ScriptRunnerTest, StatusIsTheRawWaitStatus)
{
    EXPECT_EQ(ScriptRunner::execute("true"), 0);
    EXPECT_EQ(ScriptRunner::execute("exit 1"), 256);
    EXPECT_EQ(ScriptRunner::execute("kill -9 $$"), 9);
}

TEST(ScriptRunnerTest, ScriptsRunInOrderAndFollowUpsAfterTheirOwn)
{
    TempDir dir;
    std::string log = dir.file("order");
    // The follow-up runs on the runner's thread, so the vector it fills is guarded by the mutex.
    std::vector<int> followUps;
    std::mutex mutex;
    {
        ScriptRunner runner;
        // k1 sleeps first: if k2 or k3 did not wait for it, b or c would reach the log before a.
        runner.run({{"k1", wxString::Format("sleep 0.2; echo a >> %s", log)}, {"k2", wxString::Format("echo b >> %s", log)}},
                   [&] {
                       std::lock_guard<std::mutex> lock(mutex);
                       std::string text = readFile(log);
                       // A count of 2 here means k1 and k2 had ended and k3 had not yet started.
                       followUps.push_back(int(std::count(text.begin(), text.end(), '\n')));
                   });
        runner.run({{"k3", wxString::Format("echo c >> %s", log)}});
        bool ranAtOnce = false;
        runner.run({}, [&] { ranAtOnce = true; });  // nothing to run: the follow-up runs at once
        EXPECT_TRUE(ranAtOnce);
        // The log is polled until complete or until kPatienceMs passes, rather than waited on for
        // a fixed time.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (readFile(log) != "a\nb\nc\n" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }
    // The runner has been destroyed by now, since its scope has ended.
    EXPECT_EQ(readFile(log), "a\nb\nc\n");
    EXPECT_EQ(followUps, (std::vector<int>{2}));
}

// A script that sleeps a minute must hold up neither run nor stop beyond its grace time, and
// whatever is queued behind it is dropped with a log line.
TEST(ScriptRunnerTest, HangingScriptBlocksNobodyAndEndsAtStop)
{
    TempDir dir;
    LogCapture capture;
    ScriptRunner runner;
    bool followedUp = false;
    // The touched file tells the test the script has started, since run returns at once.
    const wxString hang = wxString::Format("touch %s; sleep 60", dir.file("hanging"));
    runner.run({{"hang", hang}, {"next", wxString::Format("touch %s", dir.file("next"))}});
    runner.run({{"later", "true"}}, [&] { followedUp = true; });
    // run has returned; the hanging script is running now.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (!std::filesystem::exists(dir.file("hanging")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(dir.file("hanging")));
    const auto stopping = std::chrono::steady_clock::now();
    // After the 300 ms grace the script is ended; the log below records the raw wait status it
    // ended with.
    runner.stop(300ms);
    // Well before the minute the script sleeps.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 30s);
    EXPECT_FALSE(followedUp);
    // next waits behind hang in the same batch and is never started.
    EXPECT_FALSE(std::filesystem::exists(dir.file("next")));
    auto texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Event script next not run: the client is shutting down"),
              texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Event script later not run: the client is shutting down"),
              texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Executed hang \"" + hang.ToStdString() + "\" returned 15"),
              texts.end());
}

// Keys run from most to least specific: event with vendor and product IDs as four lowercase hex
// digits, address and hub; then event with the IDs alone; then event with the hub. IDs 1 and 2
// become 0001 and 0002.
TEST(DeviceUseKeysTest, KeyForms)
{
    EXPECT_EQ(DeviceUseKeys::scriptKeys("onClientAfterBind", 0x046d, 0xc52b, 7, "hub|eth0"),
              (std::vector<wxString>{"/Events/onClientAfterBind.046d.c52b.7.hub|eth0", "/Events/onClientAfterBind.046d.c52b",
                                     "/Events/onClientAfterBind.hub|eth0"}));
    // Server text with "/" or a line end never becomes part of a key.
    EXPECT_EQ(DeviceUseKeys::scriptKeys("onClientAfterBind", 1, 2, 7, "../General"),
              (std::vector<wxString>{"/Events/onClientAfterBind.0001.0002"}));
    EXPECT_FALSE(DeviceUseKeys::usableInKey("a\nb"));
    EXPECT_TRUE(DeviceUseKeys::usableInKey("Hub 1|eth0"));
}

// validScriptKey takes a known event name in any letter case with an optional dotted suffix, even
// an empty one, and refuses unknown names, slashes, empty segments, line ends and the empty key.
TEST(DeviceUseKeysTest, StoredScriptKeys)
{
    struct Case {
        const char* key;
        bool valid;
    } cases[] = {
        {"onClientBeforeBind", true},
        {"ONCLIENTBEFOREBIND.046d.c52b", true},
        {"onclientafterunbind.046d.c52b.7.My Hub|eth0", true},
        {"onClientAfterBind.", true},
        {"onClientAfterBindX", false},
        {"onClientSomething.1", false},
        {"onClientAfterBind/x", false},
        {"onClientAfterBind..x", false},
        {"onClientAfterBind.a\nb", false},
        {"General/AdminMode", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceUseKeys::validScriptKey(c.key), c.valid) << c.key;
}

// Every test starts with connection 1 named Hub and a device at address 7 whose serial holds a dot
// and an underscore, which must pass substitution unchanged.
class CustomEventTest : public DeviceUseFixture {
protected:
    void SetUp() override
    {
        DeviceUseFixture::SetUp();
        bindAllDeviceUse();
        connect(connection(1, "Hub"));
        DeviceEvent d = device(1, 7);
        d.serverSerial = "SN-1.a_b";
        announce(d);
    }
    // The event is dispatched at once, so its effect can be checked on the very next line.
    void custom(const wxString& text, uint32_t address = 7)
    {
        post(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(address, 1, text));
        dispatchPending();
    }
};

// The text splits at its first "=" into key and script, and placeholders in both are replaced from
// the device: $VENDOR_ID$.$PRODUCT_ID$ becomes 046d.c52b and $ADDRESS$ becomes 7.
TEST_F(CustomEventTest, ScriptTextsAreSubstitutedAndStored)
{
    custom("onclientafterbind.$VENDOR_ID$.$PRODUCT_ID$=echo $ADDRESS$");
    EXPECT_EQ(config("/Events/onclientafterbind.046d.c52b"), "echo 7");
    custom("onClientBeforeBind.$SERVER_SERIAL$=echo a=b $SERVER_SERIAL$");
    EXPECT_EQ(config("/Events/onClientBeforeBind.SN-1.a_b"), "echo a=b SN-1.a_b");
    custom("ONCLIENTBEFOREBIND.046d.c52b=x");
    // REMOVE as the script deletes the stored key instead of storing that word.
    custom("ONCLIENTBEFOREBIND.046d.c52b=REMOVE");
    EXPECT_EQ(config("/Events/ONCLIENTBEFOREBIND.046d.c52b"), "<missing>");
    // Address 8 was never announced, so nothing can be substituted and the event is dropped.
    custom("onClientAfterBind.1=echo", 8);  // no such device: dropped
    EXPECT_EQ(config("/Events/onClientAfterBind.1"), "<missing>");
}

TEST_F(CustomEventTest, UnsafeSerialOrKeyIsRefused)
{
    DeviceEvent d = device(1, 7);
    d.serverSerial = "x;reboot";
    announce(d);
    LogCapture capture;
    custom("onClientAfterBind=echo $SERVER_SERIAL$");
    EXPECT_EQ(config("/Events/onClientAfterBind"), "<missing>");
    // "EVT" can post a store of any text: only script keys are written.
    for (const char* text : {"/General/AdminMode=1", "General=1", "onClientAfterBind/../../General/AdminMode=1",
                             "onClientAfterBind..x=1"})
        post(EVT_STORE_CLIENT_EVENT_SCRIPT, AddressConnIdStringPayload(0, 0, text));
    dispatchPending();
    EXPECT_EQ(config("/General/AdminMode"), "<missing>");
    EXPECT_EQ(config("/General"), "<missing>");
    EXPECT_EQ(config("/Events/onClientAfterBind..x"), "<missing>");
    // Five lines: the refused substitution and the four refused stores.
    EXPECT_EQ(capture.lines().size(), 5u);
}

TEST_F(CustomEventTest, PortActionsAndServerTexts)
{
    BusRecorder bus({EVT_POWER_CYCLE_PORT, EVT_CLAIM_PORT, EVT_RELEASE_PORT, EVT_PORT_POWER, EVT_SERVER_CUSTOM_EVENT});
    custom("claim_port");
    custom("release_port");
    custom("port=on");
    custom("port=off");
    // Power_Cycle_Port in mixed case is not taken as an action and, like other unknown text, goes
    // to the server as a custom event.
    custom("Power_Cycle_Port");
    // Server text gets $VENDOR_ID$ replaced but keeps $ADDRESS$ as written.
    custom("hello $VENDOR_ID$ $ADDRESS$");
    EXPECT_EQ(bus.ids(), (std::vector<int>{EVT_CLAIM_PORT, EVT_RELEASE_PORT, EVT_PORT_POWER, EVT_PORT_POWER,
                                           EVT_SERVER_CUSTOM_EVENT, EVT_SERVER_CUSTOM_EVENT}));
    auto texts = bus.payloads<AddressConnIdStringPayload>(EVT_SERVER_CUSTOM_EVENT);
    EXPECT_EQ(texts[0].string, "Power_Cycle_Port");
    EXPECT_EQ(texts[1].string, "hello 046d $ADDRESS$");
    auto power = bus.payloads<PortPowerControlPayload>(EVT_PORT_POWER);
    EXPECT_TRUE(power[0].on);
    EXPECT_FALSE(power[1].on);

    bus.clear();
    auto start = std::chrono::steady_clock::now();
    // The port goes off at once and on again about a second later; dispatchUntil keeps pumping
    // events until that second request appears.
    custom("power_cycle_port");
    ASSERT_EQ(bus.count(EVT_PORT_POWER), 1u);
    EXPECT_FALSE(bus.payloads<PortPowerControlPayload>(EVT_PORT_POWER)[0].on);
    ASSERT_TRUE(dispatchUntil([&] { return bus.count(EVT_PORT_POWER) == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 950ms);
    EXPECT_TRUE(bus.payloads<PortPowerControlPayload>(EVT_PORT_POWER)[1].on);
}

} // namespace
