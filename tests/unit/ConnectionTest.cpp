// One connection against the Python protocol test server: the hello exchange, keep-alive,
// misbehaving servers, the protocol handler's requests and the ways a connection ends.

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/socket.h>

#include <wx/utils.h>

#include "OwnProcess.h"
#include "PostedEvents.h"
#include "ConnectionHarness.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/ServerConfigChangedEvent.h"
#include "app/payloads/SetDebugLevelPayload.h"
#include "net/ClientHello.h"
#include "net/Connection.h"

namespace {

// Snapshot state values the tests wait for: kHelloReceived follows the server's hello, and kClosed
// is the last state a connection reports before the manager drops it.
constexpr int kHelloReceived = 3;
constexpr int kClosed = 8;

// Turns each pair of hex digits into one byte: "4142" gives "AB". A trailing odd digit is skipped
// because the loop needs two characters left, and std::stoi throws on a pair that is not hex.
std::string fromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The zero-terminated text of a client hello field.
std::string helloField(const std::string& payloadHex, size_t offset)
{
    // Reading through c_str() stops at the first zero byte after offset, so a field padded with
    // zeros comes back as its text alone. The hello tests read the user field at offset 0 and the
    // host name at offset 64.
    std::string bytes = fromHex(payloadHex);
    return std::string(bytes.c_str() + offset);
}

// Sets or removes one environment variable for the lifetime of the object, then puts back the
// earlier value, or removes the variable if it had none. The name is kept as a raw pointer, so it
// must outlive the object; the tests pass string literals.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name(name)
    {
        // The old value is copied into previous at once, because getenv's pointer may change once
        // setenv or unsetenv runs.
        if (const char* old = std::getenv(name))
            previous = old, hadValue = true;
        // A null value removes the variable rather than setting it to an empty string.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (hadValue)
            ::setenv(name, previous.c_str(), 1);
        else
            ::unsetenv(name);
    }

private:
    const char* name;
    std::string previous;
    bool hadValue = false;
};

// With SUDO_USER set, the user field of the hello is built from that variable and reads "tester
// (tester)". The server is started with its own serial and name, so the later snapshot shows they
// come from its hello and not from the lookup's "from-lookup".
TEST(Connection, HelloExchangeThenClientReadyThenPingsEveryInterval)
{
    // The environment belongs to the whole process.
    if (!inOwnProcess())
        return;
    ScopedEnv sudo("SUDO_USER", "tester");
    HubProcess hub({"--serial", "HUB-SERIAL", "--name", "Hub One"});
    ASSERT_NE(hub.port, 0);
    ManagerHarness h(/*pingInterval=*/1);
    h.attach(hub);
    h.announceHub(hub, "from-lookup");

    HubProcess::Event hello;
    ASSERT_TRUE(hub.waitFor(hello, "GOT", MSG_CLIENT_HELLO));
    // The client hello is 128 bytes with a zero device address: a user field at offset 0 and a
    // host name field at offset 64.
    EXPECT_EQ(hello.payloadLength, 128u);
    EXPECT_EQ(hello.deviceAddress, 0u);
    EXPECT_EQ(helloField(hello.payloadHex, 0), "tester (tester)");
    EXPECT_EQ(helloField(hello.payloadHex, 64), localHostName().ToStdString());

    HubProcess::Event ready;
    ASSERT_TRUE(hub.waitFor(ready, "GOT", MSG_CLIENT_READY));
    EXPECT_EQ(ready.payloadLength, 0u);
    ASSERT_TRUE(h.waitState(1, kHelloReceived));
    // Every snapshot of connection 1 is recorded in order. The hello exchange ends in
    // kHelloReceived only after two earlier states.
    EXPECT_EQ(h.snapshots.states(1), (std::vector<int32_t>{4, 1, kHelloReceived}));
    const ConnectionEvent* snapshot = h.snapshots.last(1);
    EXPECT_EQ(snapshot->serverName, "Hub One");
    EXPECT_EQ(snapshot->serverSerial, "HUB-SERIAL");
    EXPECT_EQ(snapshot->host, "127.0.0.1");
    EXPECT_EQ(snapshot->port, hub.port);
    EXPECT_EQ(snapshot->serverMajor, 6);
    EXPECT_GT(snapshot->connectedTime, 0);

    // A ping right at the start, then one per second.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(hub.waitFor("GOT", MSG_PING));
    ASSERT_TRUE(hub.waitFor("GOT", MSG_PING));
    ASSERT_TRUE(hub.waitFor("GOT", MSG_PING));
    // Three pings, sent at about 0, 1 and 2 seconds, span at least one full interval after start
    // even if the first one went out before start was taken, so the bound is 900 ms, which also
    // leaves room for timer jitter.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(h.manager->getConnectionIpAsString(1), "127.0.0.1");
    // An id with no connection gives an empty string, not an error.
    EXPECT_EQ(h.manager->getConnectionIpAsString(2), "");
}

TEST(Connection, WithoutSudoUserTheHelloNamesTheFullNameAndLogin)
{
    ScopedEnv sudo("SUDO_USER", nullptr);
    HubProcess hub;
    ManagerHarness h;
    h.attach(hub);
    h.announceHub(hub, "s");
    HubProcess::Event hello;
    ASSERT_TRUE(hub.waitFor(hello, "GOT", MSG_CLIENT_HELLO));
    // The expected text is built by the same clientUserName call from the full name and the login,
    // so the test checks which inputs the hello uses, not their format.
    EXPECT_EQ(helloField(hello.payloadHex, 0),
              clientUserName(false, "", wxGetUserName(), wxGetUserId()).ToStdString());
}

TEST(Connection, TimeRequestsAreAnsweredBeforeAndAfterTheHello)
{
    // With --no-hello the server sends no hello until it is told to, so the first round tests a
    // time request answered before any hello.
    HubProcess hub({"--no-hello"});
    ManagerHarness h;
    h.attach(hub);
    h.announceHub(hub, "s");
    ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_HELLO));
    for (int round = 0; round < 2; ++round) {
        hub.command("time 1");
        HubProcess::Event reply;
        ASSERT_TRUE(hub.waitFor(reply, "GOT", MSG_TIME_REPLY));
        ASSERT_EQ(reply.payloadLength, 4u);
        std::string bytes = fromHex(reply.payloadHex);
        uint32_t seconds;
        // The reply carries four bytes of seconds in host byte order. A two-second window allows
        // for the clocks being read at slightly different moments.
        std::memcpy(&seconds, bytes.data(), 4);
        EXPECT_LE(std::labs(long(seconds) - long(std::time(nullptr))), 2);
        if (round == 0) {
            // A message before the hello is dropped; the hello still works afterwards.
            hub.command("send 1 16 5 00");
            hub.command("hello 1");
            ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_READY));
        }
    }
    // The dropped message never reached handler lookup, so it left no "no handler function" line
    // in the log.
    EXPECT_FALSE(logContains(h.log, "no handler function"));
}

TEST(Connection, SilentServerIsClosedAfterThePingTimeout)
{
    HubProcess hub({"--silent"});
    // The server never answers pings, so with a one-second interval and a two-second timeout the
    // client itself ends the connection.
    ManagerHarness h(/*pingInterval=*/1, /*pingTimeout=*/2);
    h.attach(hub);
    h.announceHub(hub, "s");
    ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_HELLO));
    ASSERT_TRUE(h.waitState(1, kClosed));
    EXPECT_TRUE(logContains(h.log, "Server ping timeout, shutting down connection 1..."));
    // The socket this client shut down is not the server's graceful end.
    EXPECT_FALSE(logContains(h.log, "remotely disconnected"));
    // The server sees its socket closed, and waitGone then shows that the manager has removed
    // connection 1.
    EXPECT_TRUE(hub.waitFor("CLOSED"));
    EXPECT_TRUE(h.waitGone(1));
}

TEST(Connection, PingSettingsAreClampedToOneSecondAndTheInterval)
{
    HubProcess hub({"--silent"});
    // An interval of 0 is raised to 1 s. A timeout of -5 is shorter than that interval, so it
    // becomes the interval, 1 s.
    ManagerHarness h(/*pingInterval=*/0, /*pingTimeout=*/-5);
    h.attach(hub);
    h.announceHub(hub, "s");
    ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_HELLO));
    // Not a flood of pings: one at the start, one a second later, then the timeout (1 s).
    ASSERT_TRUE(h.waitState(1, kClosed));
    EXPECT_TRUE(logContains(h.log, "Ping interval of 0 s is too short, using 1 s"));
    EXPECT_TRUE(logContains(h.log, "Ping timeout of -5 s is shorter than the ping interval, using 1 s"));
    int pings = 0;
    for (const HubProcess::Event& e : hub.pendingEvents())
        pings += e.kind == "GOT" && e.type == MSG_PING;
    // Four pings at most: one at the start, one after a second, and some slack before the
    // one-second timeout closes the connection.
    EXPECT_LE(pings, 4);
}

TEST(Connection, HelloWithAnotherProtocolVersionIsRefusedAndTheConnectionStays)
{
    // The server sends a hello with protocol version 7, which this client refuses.
    HubProcess hub({"--version", "7"});
    ManagerHarness h;
    h.attach(hub);
    h.announceHub(hub, "s");
    ASSERT_TRUE(h.waitState(1, kHelloReceived));
    EXPECT_TRUE(logContains(h.log, "Protocol version 7 is not handled. You need to upgrade your client AND server. "
                                   "Please visit "));
    // No MSG_CLIENT_READY, but the connection stays and keeps pinging.
    ASSERT_TRUE(hub.waitFor("GOT", MSG_PING));
    ASSERT_TRUE(hub.waitFor("GOT", MSG_PING));
    EXPECT_FALSE(hub.waitFor("GOT", MSG_CLIENT_READY, 0, 100));
    EXPECT_FALSE(h.snapshots.sawState(1, kClosed));
    // The serial stays "s", the value given when the server was announced, because the refused
    // hello did not replace it. In the first test the accepted hello did replace it.
    EXPECT_EQ(h.snapshots.last(1)->serverSerial, "s");
}

TEST(Connection, HelloShorterThanItsFixedFieldsClosesTheConnection)
{
    // A hello of 100 bytes is shorter than its 187 bytes of fixed fields. The connection is closed
    // instead of read past the end of the hello.
    HubProcess hub({"--hello-length", "100"});
    ManagerHarness h;
    h.attach(hub);
    h.announceHub(hub, "s");
    ASSERT_TRUE(h.waitState(1, kClosed));
    EXPECT_TRUE(logContains(h.log, "Server hello of connection 1 is too short (100 bytes, at least 187 expected)"));
    EXPECT_FALSE(hub.waitFor("GOT", MSG_CLIENT_READY, 0, 100));
    EXPECT_TRUE(hub.waitFor("CLOSED"));
}

TEST(Connection, MessagesWithoutAHandlerAreReportedAndTheConnectionGoesOn)
{
    HubProcess hub;
    ManagerHarness h;
    h.attach(hub);
    h.announceHub(hub, "s");
    ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_READY));
    // Each command carries the connection id, the message type, the device address and the payload
    // as hex.
    for (int type : {1, 2, 200})
        hub.command("send 1 " + std::to_string(type) + " 0 0102");
    // Type 200 is sent last, and the reader handles messages in order, so once its log line
    // appears the lines for types 1 and 2 are already written.
    ASSERT_TRUE(pumpUntil([&] { return logContains(h.log, "no handler function for msg 200"); }));
    EXPECT_TRUE(logContains(h.log, "(VProtocolHandler) no handler function for msg 1"));
    EXPECT_TRUE(logContains(h.log, "(VProtocolHandler) no handler function for msg 2"));
    EXPECT_FALSE(h.snapshots.sawState(1, kClosed));
}

TEST(Connection, ServerClosingEndsTheConnectionAtOnce)
{
    HubProcess hub;
    // The ping settings are long enough that a close within the wait can only come from the reader
    // seeing the end of the stream.
    ManagerHarness h(/*pingInterval=*/30, /*pingTimeout=*/60);
    h.attach(hub);
    h.announceHub(hub, "s");
    ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_READY));
    hub.command("close 1");
    // Long before the ping timeout: the reader that saw the end asks for the close.
    ASSERT_TRUE(h.waitState(1, kClosed));
    EXPECT_TRUE(h.waitGone(1));
    EXPECT_TRUE(logContains(h.log, "Connection 1 remotely disconnected gracefully (rx)"));
}

// A transport whose writes fail while its reads work: only the writer can notice.
class WriteFailingTransport : public TCPTransport {
public:
    using TCPTransport::TCPTransport;
    // Every write fails with EIO. The log shows this as error 5 on Linux.
    int send(const void*, size_t) override
    {
        errno = EIO;
        return -1;
    }

protected:
    bool canGather() const override { return false; }
};

TEST(Connection, WriterFailingClosesTheConnectionAtOnce)
{
    HubProcess hub;
    ManagerHarness h(/*pingInterval=*/30, /*pingTimeout=*/60);
    h.attach(hub);
    // The failing transport is posted as if a server lookup had found it, in place of announceHub,
    // so the manager uses it for connection 1.
    postEvent(EVT_SERVER_FOUND, LookupStateChangePayload(
                                    new WriteFailingTransport(-1, &h.app, "127.0.0.1", hub.port, false), nullptr, "s"));
    ASSERT_TRUE(h.waitState(1, kClosed));
    EXPECT_TRUE(logContains(h.log, "Connection 1 sending msg didnt complete due to error 5"));
    EXPECT_TRUE(hub.waitFor("CLOSED"));
}

TEST(Connection, UseAndStopUsingReachTheServerWithTheAddressInTheHeader)
{
    HubProcess hub;
    ManagerHarness h;
    h.attach(hub);
    h.announceHub(hub, "s");
    ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_READY));

    // An address with four distinct bytes shows that the whole 32-bit value is carried in the
    // message header.
    postEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(0x01020304, 1));
    HubProcess::Event use;
    ASSERT_TRUE(hub.waitFor(use, "GOT", MSG_USE_DEVICE));
    EXPECT_EQ(use.deviceAddress, 0x01020304u);
    EXPECT_EQ(use.payloadLength, 0u);

    // Without a driver the request still goes out; with one, the driver hears of it first.
    postEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(77, 1));
    HubProcess::Event stop;
    ASSERT_TRUE(hub.waitFor(stop, "GOT", MSG_STOP_USING_DEVICE));
    EXPECT_EQ(stop.deviceAddress, 77u);
    RecordingDriver driver;
    h.driver = &driver;
    postEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(78, 1));
    ASSERT_TRUE(hub.waitFor(stop, "GOT", MSG_STOP_USING_DEVICE));
    EXPECT_EQ(stop.deviceAddress, 78u);
    EXPECT_EQ(driver.takeStopped(), (std::vector<uint32_t>{78}));

    // A request for another connection's device is not sent on this one.
    postEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(5, 2));
    EXPECT_FALSE(hub.waitFor("GOT", MSG_USE_DEVICE, 0, 300));
    // The driver is a local declared after h, so it is destroyed first. Shutting down and clearing
    // h.driver keeps h from pointing at a destroyed driver.
    h.shutdown();
    h.driver = nullptr;
}

TEST(Connection, TransferRepliesReachTheDriverOnlyWhenThereIsOne)
{
    HubProcess hub;
    ManagerHarness h;
    h.attach(hub);
    h.announceHub(hub, "s");
    ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_READY));
    // Type 19 is the bulk/interrupt transfer acknowledgement. With no driver set, the reply is
    // freed and reaches no one.
    hub.command("send 1 19 7 aabb"); // freed: no driver yet
    // The reader handles the stream in order: once the time request behind it is answered,
    // the reply has been handled.
    hub.command("time 1");
    ASSERT_TRUE(hub.waitFor("GOT", MSG_TIME_REPLY));
    RecordingDriver driver;
    h.driver = &driver;
    hub.command("send 1 19 8 aabb");
    // Type 37, the isochronous acknowledgement, with an empty payload.
    hub.command("send 1 37 9 ");
    ASSERT_TRUE(pumpUntil([&] { return driver.takePuts().size() == 2; }));
    std::vector<RecordingDriver::Put> puts = driver.takePuts();
    EXPECT_EQ(puts[0].type, MSG_BULK_INT_TRANSFER_ACK);
    EXPECT_EQ(puts[0].deviceAddress, 8u);
    EXPECT_EQ(puts[0].connectionId, 1);
    EXPECT_EQ(puts[1].type, MSG_ISO_TRANSFER_ACK);
    h.shutdown();
    h.driver = nullptr;
}

TEST(Connection, DebugLevelGoesToTheNewestConnectionOnly)
{
    HubProcess first({"--serial", "A"});
    HubProcess second({"--serial", "B"});
    ManagerHarness h;
    h.attach(first);
    h.attach(second);
    h.announceHub(first, "a");
    ASSERT_TRUE(first.waitFor("GOT", MSG_CLIENT_READY));
    h.announceHub(second, "b");
    ASSERT_TRUE(second.waitFor("GOT", MSG_CLIENT_READY));
    postEvent(EVT_SET_SERVER_DEBUG_LEVEL, SetDebugLevelPayload(true, "2024-01-02 03:04:05 and a long tail"));
    HubProcess::Event debug;
    ASSERT_TRUE(second.waitFor(debug, "GOT", MSG_SET_DEBUG_LEVEL));
    // The payload is 33 bytes: one flag byte, 1 for true, then the text cut to its first 32 bytes.
    EXPECT_EQ(debug.payloadLength, 33u);
    std::string bytes = fromHex(debug.payloadHex);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes.substr(1, 32), std::string("2024-01-02 03:04:05 and a long tail").substr(0, 32));
    // The debug level goes only to the connection announced last, so the first server gets
    // nothing.
    EXPECT_FALSE(first.waitFor("GOT", MSG_SET_DEBUG_LEVEL, 0, 300));
}

TEST(Connection, ServerConfigChangeRenamesAndIsPublished)
{
    HubProcess hub({"--name", "Old"});
    ManagerHarness h;
    h.attach(hub);
    h.announceHub(hub, "s");
    ASSERT_TRUE(h.waitState(1, kHelloReceived));
    postEvent(EVT_SERVER_CONFIG_CHANGED, ServerConfigChangedEvent(1, "", "ignored", 1, 1, {}, {}, 0));
    // The config change carries an empty server name. The published snapshot takes it, while the
    // serial stays TESTSERIAL, the value the test server reports when started without --serial.
    ASSERT_TRUE(pumpUntil([&] { return h.snapshots.last(1)->serverName.empty(); }));
    EXPECT_EQ(h.snapshots.last(1)->serverSerial, "TESTSERIAL");
    EXPECT_EQ(h.snapshots.last(1)->farreachAvailable, 1);
}

TEST(Connection, SecondCloseRequestDoesNothing)
{
    HubProcess hub;
    ManagerHarness h;
    h.attach(hub);
    h.announceHub(hub, "s");
    ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_READY));
    h.closeConnection(1);
    h.closeConnection(1);
    // Neither a repeated close nor an id of -1 may add a second closed snapshot.
    h.closeConnection(-1);
    ASSERT_TRUE(h.waitGone(1));
    // The extra wait gives any late snapshot time to arrive before the closed states are counted.
    pumpFor(300);
    int closed = 0;
    for (int32_t state : h.snapshots.states(1))
        closed += state == kClosed;
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(hub.waitFor("CLOSED"));
}

TEST(Connection, CloseWhileConnectingClosesOnce)
{
    HubProcess hub;
    ManagerHarness h;
    h.attach(hub);
    for (uint16_t id = 1; id <= 10; ++id) {
        h.announceHub(hub, wxString::Format("s%u", id));
        // Dispatching the announce first means the connection exists, and is still connecting,
        // when the close request arrives.
        dispatchPending();
        h.closeConnection(id);
        ASSERT_TRUE(h.waitGone(id));
    }
    for (uint16_t id = 1; id <= 10; ++id) {
        const ConnectionEvent* last = h.snapshots.last(id);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->state, kClosed);
    }
}

TEST(Connection, FailedConnectIsClosedThreeSecondsLaterWithItsError)
{
    // A port nobody listens on: bound and released again.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 makes the system pick a free port. Reading it back and then closing the
    // socket leaves a port on which a connect is refused.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    const int port = ntohs(address.sin_port);

    ManagerHarness h;
    h.announce("127.0.0.1", port, "s");
    ASSERT_TRUE(h.waitState(1, 4));
    const auto failed = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.waitState(1, kClosed));
    // The close comes about three seconds after the failure. Checking for 2.5 s leaves room for
    // timing jitter.
    EXPECT_GE(std::chrono::steady_clock::now() - failed, std::chrono::milliseconds(2500));
    EXPECT_EQ(h.snapshots.states(1), (std::vector<int32_t>{4, kClosed}));
    EXPECT_TRUE(h.snapshots.last(1)->error);
    EXPECT_TRUE(logContains(h.log, wxString::Format("Could not connect to 127.0.0.1:%d", port).ToStdString()));
}

TEST(Connection, CloseBeforeTheProtocolHandlerIsMadeLeavesNoBindings)
{
    HubProcess hub({"--no-hello"});
    ManagerHarness h;
    h.attach(hub);
    h.announceHub(hub, "s");
    ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_HELLO));
    ASSERT_TRUE(h.waitState(1, 1));
    // Waits for the reader's request to the main thread for a protocol handler for connection 1,
    // carried in the event's extra long.
    PostWatch handlerAsked(EVT_CREATE_PROTOCOL_HANDLER,
                           [](const wxThreadEvent& event) { return event.GetExtraLong() == 1; });
    hub.command("hello 1");
    // The reader now asks the main thread for its protocol handler; let a close request be
    // handled before that.
    ASSERT_TRUE(handlerAsked.waitFor(1, kPatienceMs));
    {
        // The map lock is held across both the lookup and handleClose, so connection 1 cannot
        // leave the map between the two calls.
        auto lock = h.manager->lockMap();
        Connection* connection = h.manager->findLocked(1);
        ASSERT_NE(connection, nullptr);
        wxThreadEvent close(wxEVT_THREAD, EVT_CLOSE_CONNECTION);
        close.SetExtraLong(1);
        connection->handleClose(close);
    }
    ASSERT_TRUE(h.waitGone(1));
    EXPECT_TRUE(h.snapshots.sawState(1, kHelloReceived));
    EXPECT_FALSE(hub.waitFor("GOT", MSG_CLIENT_READY, 0, 100));
    // Nothing is left bound for connection 1 (a binding of a deleted handler would be called
    // here, which the sanitizer build reports): a use request finds no receiver.
    postEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(3, 1));
    // The wait gives the use request time to be dispatched. No MSG_USE_DEVICE then reaches the
    // server.
    pumpFor(100);
    EXPECT_FALSE(hub.waitFor("GOT", MSG_USE_DEVICE, 0, 200));
}

} // namespace
