// The driver core: dispatch of driver messages by type, its transmit queue with its bound, the
// attached-device map and its five event handlers; and the routing of driver messages to the
// servers in the form each server's version expects, against real connections to the Python
// protocol server.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "BusRecorder.h"
#include "ConnectionHarness.h"
#include "DriverBytes.h"
#include "app/WorkerLogRelay.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/ComPortAddedPayload.h"
#include "app/payloads/ConnectionEvent.h"
#include "app/payloads/StringPayload.h"
#include "driver/TransferMessages.h"

using namespace driverbytes;

namespace {

// The core alone, with its queue and device map within reach.
struct CoreDriver : ClientDriver {
    using ClientDriver::ClientDriver;
    using ClientDriver::queueTxEnd;

    // A device as an attach leaves it: in the device table, counted as attached.
    void addBoundDevice(uint32_t address, uint16_t connectionId, uint8_t devid)
    {
        // The device is keyed by server address and connection id; devid is the local address that
        // a later port name is matched against, as APortNameFindsTheDeviceByItsLocalAddress shows.
        auto device = std::make_shared<AttachedDevice>(DeviceKey{address, connectionId}, devid, std::vector<uint8_t>());
        devices.put(device);
        // put only stores the device; markBound makes it count as attached, so a closed connection
        // unbinds it and attachedDeviceCount includes it.
        devices.markBound(device);
    }

    // Everything queued so far (the queue is empty afterwards).
    std::vector<std::pair<Bytes, uint16_t>> drain()
    {
        std::vector<std::pair<Bytes, uint16_t>> out;
        // The marker goes in last, so the loop knows where to stop instead of calling takeTxEntry
        // on an empty queue. A MSG_PING that is already queued would end the drain early.
        driverTxPut(message(MSG_PING, {}), 0);  // a marker: the queue holds nothing after it
        for (;;) {
            TxEntry entry = takeTxEntry();
            if (entry.message->type == MSG_PING)
                return out;
            // whole copies the header and payload bytes; byte 0 is the type, as the tests below
            // read it.
            out.emplace_back(whole(entry.message.get()), entry.connectionId);
        }
    }
    // Lets tests take one entry at a time to check order, or to check the ending entry, whose
    // message is empty.
    TxEntry take() { return takeTxEntry(); }
};

// A snapshot with only an id and a state. The default 8 is the state the handlers treat as closed,
// the same value as kClosed in the manager tests.
ConnectionEvent closedSnapshot(uint16_t id, int32_t state = 8)
{
    ConnectionEvent e;
    e.connectionId = id;
    e.state = state;
    return e;
}

// Members are built in declaration order: the log capture exists before the driver logs, and
// passedOn binds before the driver does. TearDown dispatches anything still posted while the
// driver and recorders are alive.
struct DriverCore : ::testing::Test {
    MemoryConfigApplication app;
    // Passed to the driver by pointer; tests flip it to switch trace lines on.
    std::atomic<bool> trace{false};
    LogCapture log;
    // Bound before the driver, so it sees only what the driver passes on.
    BusRecorder passedOn{EVT_CONNECTION_STATE};
    // There is no connection manager, so a request for any connection finds no connection and is
    // dropped.
    CoreDriver driver{&app, nullptr, &trace};
    void TearDown() override { dispatchPending(); }
};

} // namespace

// Types 2 and 255 have no handler, and a hub login ack with 1 payload byte is below its 2-byte
// minimum. All three return false and log one line each, and the driver version stays at -1, its
// value before any login ack.
TEST_F(DriverCore, MessagesWithoutAHandlerOrTooShortForItAreDroppedWithALine)
{
    EXPECT_FALSE(driver.handleDriverRxMsg(message(2, {}), 1));
    EXPECT_FALSE(driver.handleDriverRxMsg(message(255, {}), 1));
    EXPECT_FALSE(driver.handleDriverRxMsg(message(MSG_HUB_LOGIN_ACK, Bytes(1, 0)), 1));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"ClientDriver no handler function for msg 2",
                                                     "ClientDriver no handler function for msg 255",
                                                     "Driver message 4 dropped: 1 payload bytes, at least 2 expected"}));
    EXPECT_EQ(driver.getDriverVersion(), -1);
}

TEST_F(DriverCore, TheHubLoginReportsTheDriverVersionAsASignedNumber)
{
    // The version is the second payload byte read as a signed 8-bit number: 0x03 gives 3, and 0xC8
    // (200) gives 200 - 256 = -56.
    EXPECT_TRUE(driver.handleDriverRxMsg(message(MSG_HUB_LOGIN_ACK, hex("0003")), 1));
    EXPECT_EQ(driver.getDriverVersion(), 3);
    EXPECT_TRUE(driver.handleDriverRxMsg(message(MSG_HUB_LOGIN_ACK, hex("00C8")), 1));
    EXPECT_EQ(driver.getDriverVersion(), -56);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Connected to the Portvane Driver (Version 3)",
                                                     "Connected to the Portvane Driver (Version -56)"}));
}

TEST_F(DriverCore, TheTraceNamesTypeAndDeviceOnlyWhenSwitchedOn)
{
    // With the trace off, even a dropped request logs nothing.
    driver.handleDriverRxMsg(message(MSG_CTRL_TRANSFER, Bytes(16, 0), 7), 1);
    EXPECT_TRUE(log.texts().empty());
    trace = true;
    // No connection 1 exists: the request is dropped after its trace.
    EXPECT_FALSE(driver.handleDriverRxMsg(message(MSG_CTRL_TRANSFER, Bytes(16, 0), 7), 1));
    // The trace line gives the direction, then the type and the device address 7 as two hex
    // digits.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"d->u:13 07"});
}

TEST_F(DriverCore, TraceLinesOfReceiveThreadsWaitInTheRelayForTheMainThread)
{
    // A receive thread that logged through the library itself would leave the library a block
    // of per-thread state it never frees: one for every device that ever traced.
    trace = true;
    // With the relay on, a line logged on another thread is held until the main thread delivers
    // it.
    WorkerLogRelay::enable();
    std::thread([&] { driver.handleDriverRxMsg(message(MSG_CTRL_TRANSFER, Bytes(16, 0), 7), 1); }).join();
    // Read after the thread has finished: the line is still held, so the thread did not log it
    // itself.
    const bool waiting = WorkerLogRelay::instance().pending();
    // Hands the held lines to the log on this thread, calling deliver until it returns false.
    while (WorkerLogRelay::instance().deliver(std::chrono::milliseconds(100))) {
    }
    // Switched off again so that later tests log directly.
    WorkerLogRelay::enable(false);
    EXPECT_TRUE(waiting);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"d->u:13 07"});
}

// Two devices are on connection 3 (addresses 11 and 12) and one is on connection 4.
TEST_F(DriverCore, AClosedConnectionDetachesItsDevicesThenForgetsItsAddresses)
{
    driver.addBoundDevice(11, 3, 4);
    driver.addBoundDevice(12, 3, 5);
    driver.addBoundDevice(11, 4, 6);
    // State 1 is not a close, so nothing is queued for it.
    postEvent(EVT_CONNECTION_STATE, closedSnapshot(3, 1));
    dispatchPending();
    EXPECT_TRUE(driver.drain().empty());
    postEvent(EVT_CONNECTION_STATE, closedSnapshot(3));
    dispatchPending();
    // The driver passes on both snapshots, the one it ignored and the one it acted on.
    EXPECT_EQ(passedOn.count(EVT_CONNECTION_STATE), 2u);
    auto queued = driver.drain();
    ASSERT_EQ(queued.size(), 3u);
    // Byte 25 of each unbind ack is read as the unbound address. The two acks come in no fixed
    // order, so they are sorted before the compare.
    std::vector<uint32_t> unbound = {queued[0].first[25], queued[1].first[25]};
    std::sort(unbound.begin(), unbound.end());
    EXPECT_EQ(unbound, (std::vector<uint32_t>{11, 12}));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(queued[i].first[0], MSG_DEVICE_UNBIND_ACK);
        EXPECT_EQ(queued[i].second, 3);
    }
    // The closed notice is queued after both unbind acks.
    EXPECT_EQ(queued[2].first, whole(buildConnectionClosed(3).get()));
    // Only the device on connection 4 is left.
    EXPECT_EQ(driver.attachedDeviceCount(), 1u);

    // Without bound devices only the closed notice is queued.
    postEvent(EVT_CONNECTION_STATE, closedSnapshot(9));
    dispatchPending();
    queued = driver.drain();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].first[0], MSG_CONNECTION_CLOSED);
}

// Each event carries the wrong payload or none: a string where a ConnectionEvent or
// ComPortAddedPayload is expected, a string on the driver shutdown, and nothing on the debug
// level. None of them queues anything, posts an event or detaches the device. A driver shutdown
// with no payload at all is acted on (see the shutdown test).
TEST_F(DriverCore, EventsWithoutTheirPayloadAreDropped)
{
    driver.addBoundDevice(11, 3, 6);
    // Bound after the driver, so it records what the driver posts under these ids.
    BusRecorder bus{EVT_COM_PORT_NAME, EVT_SHUTDOWN};
    postEvent(EVT_CONNECTION_STATE, StringPayload("8"));
    postEvent(EVT_COM_PORT_ADDED, StringPayload("ttyUSB0"));
    postEvent(EVT_SHUTDOWN_DRIVER, StringPayload("x"));
    postEvent(EVT_SET_DRIVER_DEBUG_LEVEL);
    dispatchPending();
    EXPECT_TRUE(driver.drain().empty());
    EXPECT_TRUE(bus.ids().empty());
    EXPECT_EQ(driver.attachedDeviceCount(), 1u);
}

TEST_F(DriverCore, APortNameFindsTheDeviceByItsLocalAddress)
{
    driver.addBoundDevice(11, 3, 6);
    BusRecorder bus{EVT_COM_PORT_NAME};
    // Local address 7 matches no device. Local address 6 matches the device at server address 11
    // on connection 3, so exactly one name event carries those values.
    postEvent(EVT_COM_PORT_ADDED, ComPortAddedPayload("ttyUSB0", 7));
    postEvent(EVT_COM_PORT_ADDED, ComPortAddedPayload("ttyUSB1", 6));
    dispatchPending();
    const auto named = bus.payloads<AddressConnIdStringPayload>(EVT_COM_PORT_NAME);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].address, 11u);
    EXPECT_EQ(named[0].connectionId, 3);
    EXPECT_EQ(named[0].string, "ttyUSB1");
}

TEST_F(DriverCore, ShutdownUnbindsTheDriverAndHandsOnToTheConnections)
{
    BusRecorder bus{EVT_SHUTDOWN};
    // Without a payload the shutdown is acted on, and EVT_SHUTDOWN is posted on.
    postEvent(EVT_SHUTDOWN_DRIVER);
    dispatchPending();
    EXPECT_EQ(bus.ids(), std::vector<int>{EVT_SHUTDOWN});
    driver.addBoundDevice(11, 3, 6);
    postEvent(EVT_CONNECTION_STATE, closedSnapshot(3));
    dispatchPending();
    // After the shutdown, a closing connection queues neither unbind acks nor a closed notice,
    // although its device is bound.
    EXPECT_TRUE(driver.drain().empty());
}

TEST_F(DriverCore, TheQueueHoldsServerRepliesBackAtItsByteLimitWithoutLosingThem)
{
    // calloc'd and never touched: the pages are not really used.
    driver.driverTxPut(allocMessage(MSG_BULK_INT_TRANSFER_ACK, ClientDriver::kTxQueueByteLimit), 1);
    std::atomic<bool> abandon{false};
    std::atomic<bool> queued{false};
    // This thread blocks in driverTxPutWaiting while the queued bytes are at the limit.
    std::thread server([&] {
        driver.driverTxPutWaiting(message(MSG_BULK_INT_TRANSFER_ACK, hex("00000000")), 1, abandon);
        queued = true;
    });
    // Gives the waiting thread time to queue if it could; it must still be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(queued.load());
    // Local notices never wait.
    driver.driverTxPut(buildUnbindNotice(5), 1);
    // The packed field is copied out by value. Taking the full message makes room, so the waiting
    // thread can finish.
    EXPECT_EQ(uint32_t{driver.take().message->payloadLength}, ClientDriver::kTxQueueByteLimit);
    server.join();
    EXPECT_TRUE(queued.load());
    // The local notice was queued before the server reply got room, so it comes out first.
    EXPECT_EQ(driver.take().message->type, MSG_DEVICE_UNBIND_ACK);
    EXPECT_EQ(driver.take().message->type, MSG_BULK_INT_TRANSFER_ACK);

    // A closing connection gives up instead of waiting for ever.
    driver.driverTxPut(allocMessage(MSG_BULK_INT_TRANSFER_ACK, ClientDriver::kTxQueueByteLimit), 1);
    // abandon may be set before or after the thread starts waiting. Either way the call returns
    // without queuing its message, and join does not hang.
    std::thread closing([&] { driver.driverTxPutWaiting(message(MSG_BULK_INT_TRANSFER_ACK, {}), 1, abandon); });
    abandon = true;
    closing.join();
    // Only the full message is there; drain shows that the abandoned reply was never queued.
    EXPECT_EQ(uint32_t{driver.take().message->payloadLength}, ClientDriver::kTxQueueByteLimit);
    EXPECT_TRUE(driver.drain().empty());
}

TEST_F(DriverCore, NothingIsQueuedAfterTheEndingEntry)
{
    driver.driverTxPut(buildUnbindNotice(5), 1);
    driver.queueTxEnd();
    driver.driverTxPut(buildUnbindNotice(6), 1);
    // The first notice comes out, then the ending entry, whose message is empty. The notice put
    // after the end is gone.
    EXPECT_TRUE(driver.take().message);
    EXPECT_FALSE(driver.take().message);
    // Freed at once (the sanitizer build would see a leak otherwise), and never waited for.
    std::atomic<bool> abandon{false};
    // Once the queue has ended, this returns at once even though abandon is false.
    driver.driverTxPutWaiting(buildUnbindNotice(7), 1, abandon);
    driver.driverTxPut(buildUnbindNotice(8), 1);
}

// Routing to servers ------------------------------------------------------------------------------

namespace {

// version is passed to the test server; sent is the type the driver hands in, and arrives is the
// type the server must receive.
struct RouteCase {
    const char* version;
    uint8_t sent;
    uint8_t arrives;
};

// Which type reaches a server of each version when the driver hands it a request of type sent.
void expectRoutes(const std::vector<RouteCase>& cases)
{
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " type " + std::to_string(c.sent));
        // Each case starts its own server with that version, so the connection learns the version
        // from that server's hello.
        HubProcess hub({"--server-version", c.version});
        ManagerHarness h;
        h.attach(hub);
        CoreDriver driver{&h.app, h.manager.get(), nullptr};
        h.announceHub(hub, "ROUTE");
        // The request is sent only after the client is ready and connection 1 has reached state 3,
        // so the connection is there to route it.
        ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_READY));
        ASSERT_TRUE(h.waitState(1, 3));
        // Device address 42 and request id 9, with a 4-byte payload.
        MsgPtr request = message(c.sent, hex("81000000"), 42, 9);
        EXPECT_TRUE(driver.handleDriverRxMsg(std::move(request), 1));
        HubProcess::Event got;
        // Only the type may change on the way: the address and the payload arrive as they were
        // sent.
        ASSERT_TRUE(hub.waitFor(got, "GOT", c.arrives));
        EXPECT_EQ(got.deviceAddress, 42u);
        EXPECT_EQ(got.payloadHex, "81000000");
    }
}

} // namespace

// 3.8.0 and above (3.8.0, 4.0.0) get the compact type; 3.7.9 and 2.9.9 get the request unchanged.
TEST(DriverRouting, IsochronousRequestsTakeThePackedReplyFromVersion3Point8On)
{
    expectRoutes({{"3.8.0", MSG_ISO_TRANSFER, MSG_ISO_TRANSFER_COMPACT},
                  {"3.7.9", MSG_ISO_TRANSFER, MSG_ISO_TRANSFER},
                  {"4.0.0", MSG_ISO_TRANSFER, MSG_ISO_TRANSFER_COMPACT},
                  {"2.9.9", MSG_ISO_TRANSFER, MSG_ISO_TRANSFER}});
}

// Type 51 becomes 22 only for exactly 1.8.7, and type 50 becomes MSG_CLEAR_HALT only for exactly
// 1.8.1. Neighbouring versions on either side, older and newer, get the request unchanged, so the
// choice is made per exact version and not by range.
TEST(DriverRouting, OldServersGetTheRequestsTheyKnowEachVersionByteOnItsOwn)
{
    expectRoutes({{"1.8.7", 51, 22},
                  {"1.8.8", 51, 51},
                  {"1.9.0", 51, 51},
                  {"2.0.0", 51, 51},
                  {"1.7.9", 51, 51},
                  {"0.9.0", 51, 51},
                  {"1.8.1", 50, MSG_CLEAR_HALT},
                  {"1.8.2", 50, 50}});
}

// No connection 7 exists. Without OptimizeIso, requests for it are dropped with nothing queued;
// with OptimizeIso, an endpoint abort is answered locally.
TEST(DriverRouting, RequestsForAConnectionThatIsGoneAreDroppedOrAcknowledgedLocally)
{
    MemoryConfigApplication app;
    ManagerHarness h;
    {
        CoreDriver driver{&app, h.manager.get(), nullptr};
        // The last two numbers are the device address and the request id.
        EXPECT_FALSE(driver.handleDriverRxMsg(message(MSG_BULK_INT_TRANSFER, Bytes(13, 0), 1, 1), 7));
        EXPECT_FALSE(driver.handleDriverRxMsg(message(MSG_ABORT_ENDPOINT, hex("81000000"), 1), 7));
        EXPECT_TRUE(driver.drain().empty());
    }
    app.writeConfigBool("/General/OptimizeIso", true);
    // The setting is read when the driver is built, and logged there.
    CoreDriver optimizing{&app, h.manager.get(), nullptr};
    EXPECT_TRUE(logContains(h.log, "Optimizing Isochronous transmission set to ON"));
    MsgPtr abort = message(MSG_ABORT_ENDPOINT, hex("81000000"), 0x0102);
    abort->requestId = 0xAB;
    // The call still returns false, because the request was not sent to a server.
    EXPECT_FALSE(optimizing.handleDriverRxMsg(std::move(abort), 7));
    const auto queued = optimizing.drain();
    ASSERT_EQ(queued.size(), 1u);
    MsgPtr expected = message(MSG_ABORT_ENDPOINT, {}, 0x0102, 0xAB);
    // The local ack has status -19 and keeps the device address 0x0102 and request id 0xAB. It
    // goes back to connection 7 with no payload.
    EXPECT_EQ(queued[0].first, whole(buildLocalAck(*expected, -19).get()));
    EXPECT_EQ(queued[0].second, 7);
}
