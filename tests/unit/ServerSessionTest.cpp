// Server messages from the Python protocol test server, which builds them from the wire
// format, through a real connection: each becomes its application event with the fields the
// server put in, and the replies for the client driver reach it as the format says.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BusRecorder.h"
#include "CapturingDriver.h"
#include "ConnectionHarness.h"
#include "app/payloads/BindAckEvent.h"
#include "app/payloads/DeviceEvent.h"
#include "app/payloads/GetTimeInUseAckPayload.h"
#include "app/payloads/ListReverseClientsAckPayload.h"
#include "app/payloads/MessageBoxEvent.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/RemoteExecResponse.h"
#include "app/payloads/ServerConfigChangedEvent.h"
#include "app/payloads/StartServerAdminPayload.h"
#include "app/payloads/UnbindAckEvent.h"

namespace {

// Each length is sent both as the device's address and as its payload length, so the test can read
// back from the address which payload length produced each event.
const int kDeviceLengths[] = {226, 290, 306, 434, 498, 499};

std::string deviceJson(int length)
{
    // 4660 and 22136 are 0x1234 and 0x5678, and bound_ip "c0a80709" gives the bytes C0 A8 07 09;
    // the test checks all three. The later keys (client_id onward) are only expected in events
    // whose length is large enough to hold them.
    return R"({"address":)" + std::to_string(length) + R"(,"length":)" + std::to_string(length) +
           R"(,"vendor_id":4660,"product_id":22136,"vendor":"Acme","product":"Widget","state":255,)"
           R"("bound_uuid":"000102030405060708090a0b0c0d0e0f","bound_ip":"c0a80709","nickname":"Nick",)"
           R"("configurations":1,"interfaces":2,"interface_class":8,"interface_subclass":6,)"
           R"("interface_protocol":80,"client_id":"client-7","bound_ip6":"20010db8000000000000000000000001",)"
           R"("serial":"SN-0001","bound_hostname":"laptop.lan","hide_client":true})";
}

std::vector<std::string> hubOptions()
{
    // "--uasp 0" starts the hub without UASP support, which the UASP test relies on. Each --device
    // adds one row, so the hub announces six devices.
    std::vector<std::string> options = {"--serial", "SER-S", "--name", "Session Hub", "--uasp", "0"};
    for (int length : kDeviceLengths) {
        options.push_back("--device");
        options.push_back(deviceJson(length));
    }
    return options;
}

std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    // Reads two hex digits at a time. A trailing odd digit is ignored because of i + 1 < size, an
    // empty string gives an empty vector, and a non-hex pair makes std::stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Members are built in the order they are declared, so the hub process exists before the harness
// attaches to it. They are destroyed in reverse order, so the harness goes first.
struct ServerSession : ::testing::Test {
    HubProcess hub{hubOptions()};
    CapturingDriver driver;
    BusRecorder bus{BusRecorder::serverMessageEvents()};
    ManagerHarness h;

    void SetUp() override
    {
        // A port of 0 means the hub never reported a listening port, and every later step would
        // wait for nothing.
        ASSERT_NE(hub.port, 0);
        // The driver is set before attach so that every reply the connection produces, including
        // the earliest ones, lands in the capturing driver.
        h.driver = &driver;
        h.attach(hub);
        h.announceHub(hub, "s");
        ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_READY));
        // The six device rows from hubOptions must all have arrived before a test starts, so the
        // test bodies can count new events from a known baseline.
        ASSERT_TRUE(pumpUntil([&] { return bus.count(EVT_DEVICE_STATE) == 6; }));
    }
    void TearDown() override
    {
        EXPECT_TRUE(h.shutdown());
        // The harness keeps no pointer to this fixture's driver once the test is over.
        h.driver = nullptr;
    }
    // Sends what the hub builds from the description and waits until count events of id were recorded.
    bool make(const std::string& description, int id, size_t count)
    {
        hub.make(1, description);
        // Because the check is >=, events of the same id from earlier steps count too. Callers
        // that send a kind again pass the current count plus one (as the config-changed loop
        // does).
        return pumpUntil([&] { return bus.count(id) >= count; });
    }
};

TEST_F(ServerSession, TheDeviceTableArrivesWithTheFieldsOfEachLength)
{
    const auto devices = bus.payloads<DeviceEvent>(EVT_DEVICE_STATE);
    ASSERT_EQ(devices.size(), 6u);
    for (const DeviceEvent& d : devices) {
        // deviceJson set address equal to length, so the address identifies the payload length.
        const uint32_t length = d.address;
        SCOPED_TRACE("payload length " + std::to_string(length));
        EXPECT_EQ(d.idVendor, 0x1234);
        EXPECT_EQ(d.idProduct, 0x5678);
        EXPECT_EQ(d.vendor, "Acme");
        EXPECT_EQ(d.product, "Widget");
        // The hub was given state 255, yet the event must read 3.
        EXPECT_EQ(d.state, 3);
        EXPECT_EQ(d.boundConnectionUUID[15], 0x0F);
        const uint8_t ip[4] = {0xC0, 0xA8, 7, 9};
        EXPECT_EQ(std::memcmp(&d.boundConnectionIp, ip, 4), 0);
        EXPECT_EQ(d.nickname, "Nick");
        EXPECT_EQ(d.numConfigurations, 1);
        EXPECT_EQ(d.numInterfacesInFirstConfiguration, 2);
        EXPECT_EQ(d.firstInterfaceClass, 8);
        EXPECT_EQ(d.firstInterfaceSubClass, 6);
        EXPECT_EQ(d.firstInterfaceProtocol, 80);
        // For each optional field, a payload shorter than its threshold must yield an empty string
        // or zero, never leftover bytes. For example, the 290-byte device has clientId but no IPv6
        // address, serial or hostname.
        EXPECT_EQ(d.clientId, length >= 290 ? "client-7" : "");
        EXPECT_EQ(d.boundConnectionIp6[0], length >= 306 ? 0x20 : 0);
        EXPECT_EQ(d.deviceSerial, length >= 434 ? "SN-0001" : "");
        EXPECT_EQ(d.boundClientHostname, length >= 498 ? "laptop.lan" : "");
        // hideClientInfo appears only in the longest (499-byte) payload.
        EXPECT_EQ(d.hideClientInfo, length >= 499);
        EXPECT_EQ(d.connectionId, 1);
        EXPECT_EQ(d.serverSerial, "SER-S");
        EXPECT_EQ(d.serverName, "Session Hub");
        EXPECT_EQ(d.serverInterfaceName, "lo");
        EXPECT_EQ(d.connectionUUID[15], 15);
    }
}

TEST_F(ServerSession, BindAndUnbindAnswersBecomeTheirEvents)
{
    // These are paired by index with the codes below: status 1 gives error code 0, -1 gives 1, -7
    // gives 6, -8 gives 7 and -5 gives 4. Status -6 produces no bind-ack event at all.
    const int32_t statuses[] = {1, -1, -6, -7, -8, -5};
    const int32_t codes[] = {0, 1, -99, 6, 7, 4};
    // Every answer settles one use request of this client.
    for (size_t i = 0; i < std::size(statuses); ++i)
        postEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(5, 1));
    // All six requests must reach the hub before any answer is sent, so that each answer has an
    // open request to settle.
    for (size_t i = 0; i < std::size(statuses); ++i)
        ASSERT_TRUE(hub.waitFor("GOT", MSG_USE_DEVICE));
    for (int32_t status : statuses)
        hub.make(1, R"({"kind":"bind_ack","address":5,"status":)" + std::to_string(status) + "}");
    // Five bind-ack events (all but -6), and only the status-1 answer also marks the device bound.
    ASSERT_TRUE(pumpUntil([&] { return bus.count(EVT_BIND_ACK) == 5 && bus.count(EVT_DEVICE_BOUND) == 1; }));
    const auto acks = bus.payloads<BindAckEvent>(EVT_BIND_ACK);
    size_t next = 0;
    // next follows the events, while i follows the statuses, skipping the -6 that made no event.
    for (size_t i = 0; i < 6; ++i) {
        if (statuses[i] == -6)
            continue;
        EXPECT_EQ(acks[next].errorCode, codes[i]) << "status " << statuses[i];
        EXPECT_EQ(acks[next].address, 5u);
        EXPECT_EQ(acks[next].connectionId, 1);
        ++next;
    }
    EXPECT_EQ(bus.payloads<QualifiedAddressPayload>(EVT_DEVICE_BOUND).at(0), QualifiedAddressPayload(5, 1));

    ASSERT_TRUE(make(R"({"kind":"unbind_ack","address":6,"status":2})", EVT_UNBIND_ACK, 1));
    const UnbindAckEvent unbound = bus.payloads<UnbindAckEvent>(EVT_UNBIND_ACK).at(0);
    EXPECT_EQ(unbound.address, 6u);
    EXPECT_EQ(unbound.status, 2);
    // A negative unbind status turns into an error message box instead of an unbind-ack event,
    // which is why the count stays at 1 below.
    ASSERT_TRUE(make(R"({"kind":"unbind_ack","address":6,"status":-1})", EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, 1));
    EXPECT_EQ(bus.payloads<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX).at(0).message,
              "There was an error unsharing this device");
    EXPECT_EQ(bus.count(EVT_UNBIND_ACK), 1u);

    // Only the successful bind and the successful unbind reached the driver.
    const auto given = driver.taken();
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(given[0].type(), MSG_DEVICE_BIND_ACK);
    EXPECT_EQ(given[1].type(), MSG_DEVICE_UNBIND_ACK);
    EXPECT_EQ(given[1].deviceAddress(), 6u);
}

TEST_F(ServerSession, ADeviceThisClientDidNotAskForIsGivenBackNotAttached)
{
    // Answered once: a second bind of the same device is as unasked as one that never was.
    postEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(5, 1));
    ASSERT_TRUE(hub.waitFor("GOT", MSG_USE_DEVICE));
    // The second answer for address 5 finds its request already settled, and address 9 was never
    // asked for. Both are handed back to the hub with a stop-using message, in the order they were
    // sent.
    hub.make(1, R"({"kind":"bind_ack","address":5,"status":1})");
    hub.make(1, R"({"kind":"bind_ack","address":5,"status":1})");
    hub.make(1, R"({"kind":"bind_ack","address":9,"status":1})");
    HubProcess::Event released;
    ASSERT_TRUE(hub.waitFor(released, "GOT", MSG_STOP_USING_DEVICE));
    EXPECT_EQ(released.deviceAddress, 5u);
    ASSERT_TRUE(hub.waitFor(released, "GOT", MSG_STOP_USING_DEVICE));
    EXPECT_EQ(released.deviceAddress, 9u);
    // The condition never holds, so this pumps for the full time-out to let any late bind event or
    // driver message show up before counting.
    pumpUntil([] { return false; }, 200);
    EXPECT_EQ(bus.count(EVT_BIND_ACK), 1u);
    ASSERT_EQ(driver.taken().size(), 1u);
    // Only the refusal for address 9 is checked by its log text.
    EXPECT_TRUE(logContains(h.log, "for device 9 refused: this client did not ask to use it"));
}

TEST_F(ServerSession, TextsAndAnswersBecomeTheirEvents)
{
    ASSERT_TRUE(make(R"({"kind":"server_message","text":"Hello %s %n"})", EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, 1));
    // A plain server message gets the server's host and port appended. The %s and %n in it pass
    // through as literal text, not as format directives.
    EXPECT_EQ(bus.payloads<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX).at(0).message,
              "Hello %s %n (127.0.0.1:" + std::to_string(hub.port) + ")");
    ASSERT_TRUE(make(R"({"kind":"server_message_box","text":"Box %d"})", EVT_DISPLAY_SINGLE_MESSAGE_BOX, 1));
    EXPECT_EQ(bus.payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX).at(0).message, "Box %d");
    ASSERT_TRUE(make(R"({"kind":"server_text","text":"caf\u00e9"})", EVT_SERVER_TEXT, 1));
    // The JSON escape reaches the event as the UTF-8 bytes C3 A9.
    EXPECT_EQ(bus.events.back()->GetString(), wxString::FromUTF8("caf\xC3\xA9"));
    ASSERT_TRUE(make(R"({"kind":"list_reverse_clients_ack","text":"a:1,b:2"})", EVT_LIST_REVERSE_CLIENTS_ACK, 1));
    const auto list = bus.payloads<ListReverseClientsAckPayload>(EVT_LIST_REVERSE_CLIENTS_ACK).at(0);
    EXPECT_EQ(list.clientList, "a:1,b:2");
    // The list reply carries no serial itself; it comes from the connection's server.
    EXPECT_EQ(list.serverSerial, "SER-S");

    // 169 is shorter than both optional parts, 187 includes the availability and ID fields, and
    // 192 also includes the PIN and authorization fields. Fields past the length must read as
    // zero.
    for (int length : {169, 187, 192}) {
        ASSERT_TRUE(make(R"({"kind":"server_config_changed","name":"Renamed","serial":"SER-S",)"
                         R"("farreach_available":1,"farreach_enabled":1,"farreach_id":"ff",)"
                         R"("farreach_pin":"01020304","farreach_authorized":255,"length":)" +
                             std::to_string(length) + "}",
                         EVT_SERVER_CONFIG_CHANGED, bus.count(EVT_SERVER_CONFIG_CHANGED) + 1));
        const ServerConfigChangedEvent e = bus.payloads<ServerConfigChangedEvent>(EVT_SERVER_CONFIG_CHANGED).back();
        SCOPED_TRACE("payload length " + std::to_string(length));
        EXPECT_EQ(e.serverName, "Renamed");
        EXPECT_EQ(e.serverSerial, "SER-S");
        EXPECT_EQ(e.farreachAvailable, length >= 187 ? 1 : 0);
        EXPECT_EQ(e.farreachId[0], length >= 187 ? 0xFF : 0);
        EXPECT_EQ(e.farreachPin[3], length >= 192 ? 4 : 0);
        // The hub sent 255 for farreach_authorized; the event reads it as a signed byte, -1.
        EXPECT_EQ(e.farreachAuthorized, length >= 192 ? -1 : 0);
    }
    // The connection takes the new name over.
    ASSERT_TRUE(pumpUntil([&] { return h.snapshots.last(1)->serverName == "Renamed"; }));

    // 4294967301 is 2^32 + 5, so this passes only if the seconds are kept in 64 bits.
    ASSERT_TRUE(make(R"({"kind":"time_in_use_ack","address":9,"seconds":4294967301})", EVT_GET_TIME_IN_USE_ACK, 1));
    EXPECT_EQ(bus.payloads<GetTimeInUseAckPayload>(EVT_GET_TIME_IN_USE_ACK).at(0).timeInUse, 4294967301ull);
    ASSERT_TRUE(make(R"({"kind":"server_admin_start","data":"00ff10"})", EVT_SERVER_ADMIN_START, 1));
    const auto admin = bus.payloads<StartServerAdminPayload>(EVT_SERVER_ADMIN_START).at(0);
    EXPECT_EQ(admin.data, (std::vector<uint8_t>{0, 0xFF, 0x10}));
    // The admin payload carries the name as changed by the config messages above, not the name the
    // hub started with.
    EXPECT_EQ(admin.serverName, "Renamed");
    ASSERT_TRUE(make(R"({"kind":"remote_exec_response","data":"0a0b"})", EVT_REMOTE_EXEC_RESPONSE, 1));
    EXPECT_EQ(bus.payloads<RemoteExecResponse>(EVT_REMOTE_EXEC_RESPONSE).at(0).data,
              (std::vector<uint8_t>{0x0A, 0x0B}));
    ASSERT_TRUE(make(R"({"kind":"server_use_device","address":7})", EVT_USE_DEVICE, 1));
    EXPECT_EQ(bus.payloads<QualifiedAddressPayload>(EVT_USE_DEVICE).at(0), QualifiedAddressPayload(7, 1));
    // A port power answer produces no event; its result only shows up in the log.
    hub.make(1, R"({"kind":"port_power_ack","result":-3})");
    EXPECT_TRUE(pumpUntil([&] { return logContains(h.log, "Change port power returned -3"); }));
}

TEST_F(ServerSession, CompactIsochronousRepliesReachTheDriverAsFullReplies)
{
    // Three packets of length 100 each: one carrying 20 bytes, one failed with -18 and no data,
    // and one carrying 60 bytes.
    const std::string packets = R"([[100,")" + std::string(20, 'a') + R"(",0],[100,"",-18],[100,")" +
                                std::string(60, 'c') + R"(",0]])";
    hub.make(1, R"({"kind":"iso_compact_ack","address":44,"request_id":3735928559,"error_count":1,)"
                R"("start_frame":77,"packets":)" + packets + "}");
    HubProcess::Event expected;
    // show renders the same reply in its full iso_ack form without sending it. The driver must
    // receive exactly those bytes, even though the connection was sent the compact form.
    ASSERT_TRUE(hub.show(R"({"kind":"iso_ack","address":44,"request_id":3735928559,"error_count":1,)"
                         R"("start_frame":77,"packets":)" + packets + "}",
                         expected));
    ASSERT_TRUE(pumpUntil([&] { return driver.taken().size() == 1; }));
    const CapturingDriver::Entry got = driver.taken()[0];
    EXPECT_EQ(got.type(), MSG_ISO_TRANSFER_ACK);
    // 3735928559 is above INT32_MAX, so the request id must stay an unsigned 32-bit value.
    EXPECT_EQ(got.requestId(), 3735928559u);
    EXPECT_EQ(got.deviceAddress(), 44u);
    EXPECT_EQ(got.connectionId, 1);
    EXPECT_EQ(got.payloadLength(), expected.payloadLength);
    EXPECT_EQ(std::vector<uint8_t>(got.payload(), got.payload() + got.payloadLength()),
              fromHex(expected.payloadHex));

    // A reply whose counts do not fit is dropped, and the connection goes on.
    hub.make(1, R"({"kind":"iso_compact_ack","address":44,"packets":[[4,"0102030405",0]]})");
    // The first reply claims 5 data bytes in a packet of length 4. The second declares 2147483647
    // packed bytes, far beyond its payload.
    hub.make(1, R"({"kind":"iso_compact_ack","address":45,"packets":[[4,"01",0]],"packed":2147483647})");
    // A full reply sent after the two bad ones must still reach the driver, which shows the
    // connection was not closed by them.
    hub.make(1, R"({"kind":"iso_ack","address":46,"packets":[[4,"01",0]]})");
    ASSERT_TRUE(pumpUntil([&] { return driver.taken().size() == 2; }));
    EXPECT_EQ(driver.taken()[1].deviceAddress(), 46u);
    EXPECT_TRUE(logContains(h.log, "for device 44 dropped: an actual length exceeds its packet length"));
    EXPECT_TRUE(logContains(h.log, "for device 45 dropped: packed data runs past the payload"));

    // A failed transfer (a negative result where the packed length would be) still answers
    // the kernel: a full reply with the result and nothing transferred.
    hub.make(1, R"({"kind":"iso_compact_ack","address":47,"packets":[[8,"",-18],[8,"",-18]],"packed":4294967278})");
    ASSERT_TRUE(pumpUntil([&] { return driver.taken().size() == 3; }));
    const CapturingDriver::Entry failed = driver.taken()[2];
    EXPECT_EQ(failed.type(), MSG_ISO_TRANSFER_ACK);
    EXPECT_EQ(failed.payloadLength(), 12u + 24u);
    // The first four payload bytes are read little-endian as a signed 32-bit value.
    EXPECT_EQ(static_cast<int32_t>(failed.payload()[0] | failed.payload()[1] << 8 | failed.payload()[2] << 16 |
                                   failed.payload()[3] << 24),
              -18);
}

TEST_F(ServerSession, UaspIsHiddenFromTheKernelWhenTheServerCannotPassItThrough)
{
    // A recorded mass-storage device: one configuration, first interface of class 8, in use.
    hub.make(1, R"({"kind":"device_info","address":300,"interface_class":8,"state":2})");
    // The new device makes a seventh device-state event after the six from SetUp.
    ASSERT_TRUE(pumpUntil([&] { return bus.count(EVT_DEVICE_STATE) == 7; }));
    const std::string config =
        "09022900010100803209040000010806620007058102000200090400010108065000070582020002" "00";
    hub.make(1, R"({"kind":"ctrl_transfer_ack","address":300,"setup":"8006000200000001","data":")" + config +
                    R"("})");
    ASSERT_TRUE(pumpUntil([&] { return driver.taken().size() == 1; }));
    const CapturingDriver::Entry got = driver.taken()[0];
    std::vector<uint8_t> expected = fromHex(config);
    // Only the byte at offset 16 of the descriptor data is expected to change, to 0x50, because
    // the hub was started with --uasp 0. Every other byte passes through unchanged.
    expected[9 + 7] = 0x50;
    // The comparison starts 16 bytes into the driver payload, where the descriptor data begins.
    EXPECT_EQ(std::vector<uint8_t>(got.payload() + 16, got.payload() + got.payloadLength()), expected);
    EXPECT_TRUE(logContains(h.log, "Skipping UASP for device 300 because server doesnt support it"));
}

} // namespace
