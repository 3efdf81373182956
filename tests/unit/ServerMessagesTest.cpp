// The handlers of a server's messages, driven directly: every optional field at the payload
// length where it appears, the edge cases of each message, and hostile payloads. Messages are
// allocated at exactly their length, so a sanitizer build sees any read past a payload.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BusRecorder.h"
#include "CapturingDriver.h"
#include "LogCapture.h"
#include "ProtocolHandlerFixture.h"
#include "app/EventIds.h"
#include "app/Translation.h"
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
#include "net/PayloadView.h"
#include "net/ServerMessages.h"

namespace {

using Bytes = std::vector<uint8_t>;

MsgPtr message(uint8_t type, const Bytes& payload, uint32_t deviceAddress = 0)
{
    MsgPtr m = allocMessage(type, static_cast<uint32_t>(payload.size()));
    if (!payload.empty())
        std::memcpy(msgPayload(m.get()), payload.data(), payload.size());
    m->deviceAddress = deviceAddress;
    return m;
}

void put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void putText(Bytes& b, size_t at, const std::string& text) { std::memcpy(&b[at], text.data(), text.size()); }

Bytes cut(Bytes payload, size_t length)
{
    payload.resize(length, 0);
    return payload;
}

// A device announcement with every field of the full layout set to a recognisable value.
Bytes fullDeviceInfo(uint32_t address = 0x0A0B0C0D)
{
    Bytes p(499, 0);
    put16(p, 0, 0x1234);
    put16(p, 2, 0x5678);
    putText(p, 4, "Acme");
    putText(p, 68, "Widget");
    put32(p, 132, address);
    p[136] = 0x02;
    for (int i = 0; i < 16; ++i)
        p[137 + i] = static_cast<uint8_t>(0xB0 + i);
    p[153] = 192, p[154] = 168, p[155] = 7, p[156] = 9;
    putText(p, 157, "Nick");
    p[221] = 1, p[222] = 2, p[223] = 8, p[224] = 6, p[225] = 0x50;
    putText(p, 226, "client-7");
    for (int i = 0; i < 16; ++i)
        p[290 + i] = static_cast<uint8_t>(0x20 + i);
    putText(p, 306, "SN-0001");
    putText(p, 434, "laptop.lan");
    p[498] = 1;
    return p;
}

struct ServerMessages : ::testing::Test {
    ProtocolHandlerFixture h;
    CapturingDriver driver;
    BusRecorder bus{BusRecorder::serverMessageEvents()};
    LogCapture log;

    bool logged(const std::string& text)
    {
        for (const std::string& line : log.texts())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    DeviceEvent onlyDevice()
    {
        auto devices = bus.payloads<DeviceEvent>(EVT_DEVICE_STATE);
        EXPECT_EQ(devices.size(), 1u);
        return devices.empty() ? DeviceEvent() : devices[0];
    }
    std::string eventString(int id)
    {
        for (const auto& event : bus.events)
            if (event->GetId() == id)
                return event->GetString().ToStdString(wxConvUTF8);
        return "<none>";
    }
};

// Device announcements ----------------------------------------------------------------------

struct DeviceLengthCase {
    uint32_t length;
    bool clientId, ip6, serial, hostname, hide;
};

TEST_F(ServerMessages, DeviceInfoReadsEachOptionalFieldFromTheLengthThatHoldsIt)
{
    const DeviceLengthCase cases[] = {
        {226, false, false, false, false, false}, {289, false, false, false, false, false},
        {290, true, false, false, false, false},  {305, true, false, false, false, false},
        {306, true, true, false, false, false},   {433, true, true, false, false, false},
        {434, true, true, true, false, false},    {497, true, true, true, false, false},
        {498, true, true, true, true, false},     {499, true, true, true, true, true},
        {640, true, true, true, true, true},
    };
    for (const DeviceLengthCase& c : cases) {
        SCOPED_TRACE("payload length " + std::to_string(c.length));
        bus.clear();
        h.deliver(message(MSG_DEVICE_INFO, cut(fullDeviceInfo(), c.length), 99));
        const DeviceEvent d = onlyDevice();
        // Always read.
        EXPECT_EQ(d.idVendor, 0x1234);
        EXPECT_EQ(d.idProduct, 0x5678);
        EXPECT_EQ(d.vendor, "Acme");
        EXPECT_EQ(d.product, "Widget");
        EXPECT_EQ(d.address, 0x0A0B0C0Du);
        EXPECT_EQ(d.state, 2);
        EXPECT_EQ(d.boundConnectionUUID[0], 0xB0);
        EXPECT_EQ(d.boundConnectionUUID[15], 0xBF);
        const uint8_t ip[4] = {192, 168, 7, 9};
        EXPECT_EQ(std::memcmp(&d.boundConnectionIp, ip, 4), 0);
        EXPECT_EQ(d.nickname, "Nick");
        EXPECT_EQ(d.numConfigurations, 1);
        EXPECT_EQ(d.numInterfacesInFirstConfiguration, 2);
        EXPECT_EQ(d.firstInterfaceClass, 8);
        EXPECT_EQ(d.firstInterfaceSubClass, 6);
        EXPECT_EQ(d.firstInterfaceProtocol, 0x50);
        // Read only when the payload reaches their end.
        EXPECT_EQ(d.clientId, c.clientId ? "client-7" : "");
        EXPECT_EQ(d.boundConnectionIp6[0], c.ip6 ? 0x20 : 0);
        EXPECT_EQ(d.boundConnectionIp6[15], c.ip6 ? 0x2F : 0);
        EXPECT_EQ(d.deviceSerial, c.serial ? "SN-0001" : "");
        EXPECT_EQ(d.boundClientHostname, c.hostname ? "laptop.lan" : "");
        EXPECT_EQ(d.hideClientInfo, c.hide);
        // From the connection.
        EXPECT_EQ(d.connectionId, 3);
        EXPECT_EQ(d.serverSerial, "SER-1");
        EXPECT_EQ(d.serverName, "Hub One");
        EXPECT_EQ(d.serverInterfaceName, "eth0");
        EXPECT_EQ(d.connectionUUID[0], 0xC0);
        EXPECT_EQ(d.connectionUUID[15], 0xCF);
    }
}

TEST_F(ServerMessages, DeviceInfoTakesTheAddressFromItsPayload)
{
    // The announcement carries the address in its payload; the header's copy is not read.
    h.deliver(message(MSG_DEVICE_INFO, fullDeviceInfo(41), 42));
    EXPECT_EQ(onlyDevice().address, 41u);
}

TEST_F(ServerMessages, DeviceInfoKeepsOnlyTheTwoStateBits)
{
    const std::pair<uint8_t, uint8_t> cases[] = {{0xFF, 3}, {4, 0}, {1, 1}, {0x82, 2}, {0, 0}};
    for (auto [sent, kept] : cases) {
        bus.clear();
        Bytes p = fullDeviceInfo();
        p[136] = sent;
        h.deliver(message(MSG_DEVICE_INFO, p));
        EXPECT_EQ(onlyDevice().state, kept) << "state byte " << int{sent};
    }
}

TEST_F(ServerMessages, TextFieldsEndAtTheirZeroTheirFieldOrThePayload)
{
    Bytes p = fullDeviceInfo();
    // A vendor that fills its whole field ends there, not in the product after it.
    std::fill(p.begin() + 4, p.begin() + 68, 'V');
    // A product that is not UTF-8 is empty.
    p[68] = 0xC3, p[69] = 0x28, p[70] = 0;
    // A host name running to the payload's end, without a zero byte.
    Bytes tail = cut(p, 498);
    std::fill(tail.begin() + 434, tail.end(), 'h');
    h.deliver(message(MSG_DEVICE_INFO, tail));
    const DeviceEvent d = onlyDevice();
    EXPECT_EQ(d.vendor, std::string(64, 'V'));
    EXPECT_EQ(d.product, "");
    EXPECT_EQ(d.boundClientHostname, std::string(64, 'h'));
}

// Payloads shorter than what a handler always reads -------------------------------------------

struct ShortCase {
    uint8_t type;
    uint32_t length;
};

TEST_F(ServerMessages, PayloadsShorterThanTheirFixedFieldsAreDroppedWithTheirTypeAndLength)
{
    h.useDriver(&driver);
    const ShortCase cases[] = {
        {MSG_DEVICE_INFO, 225},        {MSG_DEVICE_INFO, 0},         {MSG_SERVER_CONFIG_CHANGED, 168},
        {MSG_DEVICE_BIND_ACK, 3},      {MSG_DEVICE_UNBIND_ACK, 0},   {MSG_GET_TIME_IN_USE_ACK, 7},
        {MSG_CTRL_TRANSFER_ACK, 15},   {MSG_SERVER_MESSAGE_BOX, 31}, {MSG_PORT_POWER_ACK, 2},
        {MSG_ISO_TRANSFER_COMPACT_ACK, 11},
    };
    for (const ShortCase& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " length " + std::to_string(c.length));
        log.clear();
        bus.clear();
        h.deliver(message(c.type, Bytes(c.length, 0x01), 5));
        EXPECT_TRUE(bus.events.empty());
        EXPECT_TRUE(driver.taken().empty());
        EXPECT_TRUE(logged("Server message " + std::to_string(c.type) + " of connection 3 dropped: " +
                           std::to_string(c.length) + " payload bytes"));
        EXPECT_FALSE(logged("Change port power returned"));
    }
}

// Bind and unbind answers ---------------------------------------------------------------------

struct BindCase {
    int32_t status;
    int expectedEvent;
    int32_t errorCode;
    bool toDriver;
};

TEST_F(ServerMessages, BindAnswersMapTheirStatusAndOnlySuccessReachesTheDriver)
{
    h.useDriver(&driver);
    const BindCase cases[] = {
        {1, EVT_BIND_ACK, 0, true},       {-1, EVT_BIND_ACK, 1, false}, {-6, EVT_DEVICE_BOUND, 0, false},
        {-7, EVT_BIND_ACK, 6, false},     {-8, EVT_BIND_ACK, 7, false}, {-5, EVT_BIND_ACK, 4, false},
        {0, EVT_BIND_ACK, 4, false},      {2, EVT_BIND_ACK, 4, false},
    };
    for (const BindCase& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        bus.clear();
        driver.clear();
        Bytes p(40, 0xEE);
        put32(p, 0, static_cast<uint32_t>(c.status));
        h.handler->noteUseRequest(17);
        h.deliver(message(MSG_DEVICE_BIND_ACK, p, 17));
        EXPECT_EQ(bus.ids(), std::vector<int>{c.expectedEvent});
        if (c.expectedEvent == EVT_BIND_ACK) {
            const BindAckEvent ack = bus.payloads<BindAckEvent>(EVT_BIND_ACK).at(0);
            EXPECT_EQ(ack.address, 17u);
            EXPECT_EQ(ack.connectionId, 3);
            EXPECT_EQ(ack.errorCode, c.errorCode);
        } else {
            EXPECT_EQ(bus.payloads<QualifiedAddressPayload>(EVT_DEVICE_BOUND).at(0), QualifiedAddressPayload(17, 3));
        }
        const auto given = driver.taken();
        ASSERT_EQ(given.size(), c.toDriver ? 1u : 0u);
        if (c.toDriver) {
            // Unchanged, whole.
            EXPECT_EQ(given[0].bytes.size(), kMsgHeaderSize + 40);
            EXPECT_EQ(given[0].type(), MSG_DEVICE_BIND_ACK);
            EXPECT_EQ(given[0].payload()[39], 0xEE);
            EXPECT_EQ(given[0].connectionId, 3);
        }
    }
}

TEST_F(ServerMessages, ABindAnswerWithoutADriverStillPostsItsEvent)
{
    Bytes p(4, 0);
    put32(p, 0, 1);
    h.handler->noteUseRequest(17);
    h.deliver(message(MSG_DEVICE_BIND_ACK, p, 17));
    EXPECT_EQ(bus.payloads<BindAckEvent>(EVT_BIND_ACK).at(0).errorCode, 0);
}

TEST_F(ServerMessages, UnbindAnswersReachTheDriverUnlessTheyFailed)
{
    h.useDriver(&driver);
    Bytes p(4, 0);
    put32(p, 0, 2);
    h.deliver(message(MSG_DEVICE_UNBIND_ACK, p, 21));
    EXPECT_EQ(bus.ids(), std::vector<int>{EVT_UNBIND_ACK});
    const UnbindAckEvent ack = bus.payloads<UnbindAckEvent>(EVT_UNBIND_ACK).at(0);
    EXPECT_EQ(ack.address, 21u);
    EXPECT_EQ(ack.connectionId, 3);
    EXPECT_EQ(ack.status, 2);
    const auto given = driver.taken();
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0].deviceAddress(), 21u);

    bus.clear();
    driver.clear();
    put32(p, 0, static_cast<uint32_t>(-1));
    h.deliver(message(MSG_DEVICE_UNBIND_ACK, p, 21));
    EXPECT_EQ(bus.ids(), std::vector<int>{EVT_DISPLAY_COALESCABLE_MESSAGE_BOX});
    const MessageBoxEvent box = bus.payloads<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX).at(0);
    EXPECT_EQ(box.message, "There was an error unsharing this device");
    EXPECT_EQ(box.style, 0x204);
    EXPECT_TRUE(driver.taken().empty());
}

// Texts for the user ----------------------------------------------------------------------------

TEST_F(ServerMessages, ServerMessagesAreTranslatedKeysOrShownAsSentWithTheServersAddress)
{
    const std::string key = "QUIT_WHILE_USING_MSG";
    h.deliver(message(MSG_SERVER_MESSAGE, Bytes(key.begin(), key.end())));
    const std::string hostile = "100%s %n %d done";
    Bytes withZero(hostile.begin(), hostile.end());
    withZero.push_back(0);
    withZero.push_back('x');
    h.deliver(message(MSG_SERVER_MESSAGE, withZero));
    auto boxes = bus.payloads<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].message, translateKey(key) + " (memory:0)");
    EXPECT_NE(translateKey(key), key);
    EXPECT_EQ(boxes[0].style, 0x804);
    EXPECT_EQ(boxes[1].message, "100%s %n %d done (memory:0)");
}

TEST_F(ServerMessages, ServerMessageBoxesShowTheTextAfterThirtyTwoBytesAsData)
{
    Bytes p(32, 'x');
    const std::string text = "Disk %s is %n full";
    p.insert(p.end(), text.begin(), text.end());
    h.deliver(message(MSG_SERVER_MESSAGE_BOX, p));
    h.deliver(message(MSG_SERVER_MESSAGE_BOX, Bytes(32, 'y')));
    auto boxes = bus.payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].message, text);
    EXPECT_EQ(boxes[0].style, 0x804);
    EXPECT_EQ(boxes[1].message, "");
}

TEST_F(ServerMessages, ServerTextAndReverseClientListAreUtf8UpToTheirZero)
{
    const std::string text = "caf\xC3\xA9 %s";
    Bytes p(text.begin(), text.end());
    p.push_back(0);
    p.push_back('z');
    h.deliver(message(MSG_SERVER_TEXT, p));
    h.deliver(message(MSG_LIST_REVERSE_CLIENTS_ACK, p));
    h.deliver(message(MSG_SERVER_TEXT, Bytes{0xFF, 0xFE}));
    EXPECT_EQ(eventString(EVT_SERVER_TEXT), text);
    EXPECT_EQ(bus.events.back()->GetString(), "");
    const auto lists = bus.payloads<ListReverseClientsAckPayload>(EVT_LIST_REVERSE_CLIENTS_ACK);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].clientList.ToStdString(wxConvUTF8), text);
    EXPECT_EQ(lists[0].serverSerial, "SER-1");
}

// Configuration changes -------------------------------------------------------------------------

TEST_F(ServerMessages, ConfigChangeReadsFarreachFieldsOnlyWhenPresent)
{
    Bytes full(192, 0);
    putText(full, 0, "New Name");
    putText(full, 128, "SER-NEW");
    full[165] = 0x77;  // reserved, never read
    full[169] = 5, full[170] = 1;
    for (int i = 0; i < 16; ++i)
        full[171 + i] = static_cast<uint8_t>(i + 1);
    full[187] = 9, full[188] = 8, full[189] = 7, full[190] = 6;
    full[191] = 0xFE;
    struct Case {
        uint32_t length;
        bool farreach, pin;
    } cases[] = {{169, false, false}, {186, false, false}, {187, true, false}, {191, true, false},
                 {192, true, true},   {250, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("payload length " + std::to_string(c.length));
        bus.clear();
        h.deliver(message(MSG_SERVER_CONFIG_CHANGED, cut(full, c.length)));
        const auto changes = bus.payloads<ServerConfigChangedEvent>(EVT_SERVER_CONFIG_CHANGED);
        ASSERT_EQ(changes.size(), 1u);
        const ServerConfigChangedEvent& e = changes[0];
        EXPECT_EQ(e.connectionId, 3);
        EXPECT_EQ(e.serverName, "New Name");
        EXPECT_EQ(e.serverSerial, "SER-NEW");
        EXPECT_EQ(e.farreachAvailable, c.farreach ? 1 : 0);
        EXPECT_EQ(e.farreachEnabled, c.farreach ? 1 : 0);
        EXPECT_EQ(e.farreachId[15], c.farreach ? 16 : 0);
        EXPECT_EQ(e.farreachPin[0], c.pin ? 9 : 0);
        EXPECT_EQ(e.farreachAuthorized, c.pin ? -2 : 0);
    }
    bus.clear();
    full[0] = 0;
    h.deliver(message(MSG_SERVER_CONFIG_CHANGED, cut(full, 187)));
    EXPECT_EQ(bus.payloads<ServerConfigChangedEvent>(EVT_SERVER_CONFIG_CHANGED).at(0).serverName, "");
}

// Other answers ---------------------------------------------------------------------------------

TEST_F(ServerMessages, RemainingAnswersCarryTheirValues)
{
    Bytes power(4, 0);
    put32(power, 0, static_cast<uint32_t>(-3));
    h.deliver(message(MSG_PORT_POWER_ACK, power));
    EXPECT_TRUE(logged("Change port power returned -3"));

    Bytes seconds(8, 0);
    const uint64_t value = 0x0102030405060708ull;
    std::memcpy(seconds.data(), &value, 8);
    h.deliver(message(MSG_GET_TIME_IN_USE_ACK, seconds, 12));
    const auto time = bus.payloads<GetTimeInUseAckPayload>(EVT_GET_TIME_IN_USE_ACK).at(0);
    EXPECT_EQ(time.address, 12u);
    EXPECT_EQ(time.connectionId, 3);
    EXPECT_EQ(time.timeInUse, value);

    const Bytes opaque = {0, 1, 2, 0, 0xFF};
    h.deliver(message(MSG_SERVER_ADMIN_START, opaque));
    const auto admin = bus.payloads<StartServerAdminPayload>(EVT_SERVER_ADMIN_START).at(0);
    EXPECT_EQ(admin.data, opaque);
    EXPECT_EQ(admin.connectionId, 3u);
    EXPECT_EQ(admin.serverName, "Hub One");
    h.deliver(message(MSG_REMOTE_EXEC_RESPONSE, Bytes()));
    h.deliver(message(MSG_REMOTE_EXEC_RESPONSE, opaque));
    const auto responses = bus.payloads<RemoteExecResponse>(EVT_REMOTE_EXEC_RESPONSE);
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_TRUE(responses[0].data.empty());
    EXPECT_EQ(responses[1].data, opaque);

    h.deliver(message(MSG_SERVER_USE_DEVICE, Bytes(), 7));
    EXPECT_EQ(bus.payloads<QualifiedAddressPayload>(EVT_USE_DEVICE).at(0), QualifiedAddressPayload(7, 3));
}

// The record of mass-storage devices ------------------------------------------------------------

TEST_F(ServerMessages, MassStorageRecordFollowsTheDevicesLatestAnnouncement)
{
    auto announce = [&](uint32_t address, uint8_t configurations, uint8_t cls, uint8_t state, uint16_t connection) {
        DeviceEvent device;
        device.address = address;
        device.numConfigurations = configurations;
        device.firstInterfaceClass = cls;
        device.state = state;
        device.connectionId = connection;
        postEvent(EVT_DEVICE_STATE, device);
        dispatchPending();
    };
    announce(1, 2, 8, 2, 3);  // two configurations
    EXPECT_FALSE(h.handler->isMassStorageDevice(1));
    announce(2, 1, 3, 2, 3);  // not mass storage
    EXPECT_FALSE(h.handler->isMassStorageDevice(2));
    announce(3, 1, 8, 2, 4);  // another connection's
    EXPECT_FALSE(h.handler->isMassStorageDevice(3));
    announce(4, 1, 8, 0, 3);  // zero state, not recorded: no change
    EXPECT_FALSE(h.handler->isMassStorageDevice(4));
    announce(5, 1, 8, 2, 3);
    announce(5, 1, 8, 1, 3);  // twice: still one entry, which one removal takes away
    EXPECT_TRUE(h.handler->isMassStorageDevice(5));
    announce(5, 1, 8, 0, 3);
    EXPECT_FALSE(h.handler->isMassStorageDevice(5));
    // Every receiver of the announcement still gets it.
    EXPECT_EQ(bus.count(EVT_DEVICE_STATE), 7u);
}

// Control-transfer replies and USB Attached SCSI ------------------------------------------------

Bytes configDescriptorReply(const Bytes& descriptors, int32_t status = 0, uint8_t bmRequestType = 0x80,
                            uint8_t descriptorType = 2, uint32_t actual = UINT32_MAX)
{
    Bytes p(16, 0);
    p[0] = bmRequestType;
    p[1] = 6;
    p[3] = descriptorType;
    p[6] = 0xFF;
    put32(p, 8, static_cast<uint32_t>(status));
    put32(p, 12, actual == UINT32_MAX ? static_cast<uint32_t>(descriptors.size()) : actual);
    p.insert(p.end(), descriptors.begin(), descriptors.end());
    return p;
}

// A configuration descriptor with one mass-storage interface of protocol 0x62 (USB Attached
// SCSI) and an alternate setting of protocol 0x50 (Bulk-Only), each with one endpoint.
Bytes uaspConfiguration()
{
    return {9, 2, 41, 0, 1, 1, 0, 0x80, 50,           // configuration
            9, 4, 0, 0, 1, 8, 6, 0x62, 0,             // interface 0, alternate 0: UAS
            7, 5, 0x81, 2, 0, 2, 0,                   // endpoint
            9, 4, 0, 1, 1, 8, 6, 0x50, 0,             // interface 0, alternate 1: Bulk-Only
            7, 5, 0x82, 2, 0, 2, 0};                  // endpoint
}

struct ServerMessagesUasp : ServerMessages {
    void SetUp() override
    {
        h.useDriver(&driver);
        DeviceEvent device;
        device.address = 30;
        device.connectionId = 3;
        device.numConfigurations = 1;
        device.firstInterfaceClass = 8;
        device.state = 2;
        postEvent(EVT_DEVICE_STATE, device);
        dispatchPending();
        log.clear();
    }
    // The received data as the driver got it.
    Bytes delivered(const Bytes& payload, uint32_t address = 30)
    {
        driver.clear();
        h.deliver(message(MSG_CTRL_TRANSFER_ACK, payload, address));
        const auto given = driver.taken();
        EXPECT_EQ(given.size(), 1u);
        if (given.empty())
            return {};
        return Bytes(given[0].payload(), given[0].payload() + given[0].payloadLength());
    }
    size_t skipLines()
    {
        size_t n = 0;
        for (const std::string& line : log.texts())
            n += line == "Skipping UASP for device 30 because server doesnt support it" ? 1 : 0;
        return n;
    }
};

TEST_F(ServerMessagesUasp, UaspInterfacesOfRecordedMassStorageAreShownAsBulkOnly)
{
    const Bytes reply = configDescriptorReply(uaspConfiguration());
    const Bytes got = delivered(reply);
    ASSERT_EQ(got.size(), reply.size());
    EXPECT_EQ(got[16 + 9 + 7], 0x50);
    EXPECT_EQ(got[16 + 25 + 7], 0x50);
    Bytes expected = reply;
    expected[16 + 9 + 7] = 0x50;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(skipLines(), 1u);
}

TEST_F(ServerMessagesUasp, OtherRepliesReachTheDriverUnchanged)
{
    const Bytes uasp = uaspConfiguration();
    const struct {
        const char* name;
        Bytes payload;
        uint32_t address;
    } cases[] = {
        {"failed transfer", configDescriptorReply(uasp, -32), 30},
        {"host-to-device request", configDescriptorReply(uasp, 0, 0x00), 30},
        {"device descriptor request", configDescriptorReply(uasp, 0, 0x80, 1), 30},
        {"device not recorded", configDescriptorReply(uasp), 31},
        {"one byte received", configDescriptorReply(uasp, 0, 0x80, 2, 1), 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(delivered(c.payload, c.address), c.payload);
    }
    EXPECT_EQ(skipLines(), 0u);
}

TEST(ServerUaspPassThrough, AServerThatPassesUaspThroughGetsItsDescriptorsUnchanged)
{
    ServerHello hello = ProtocolHandlerFixture::defaultHello();
    hello.uaspSupported = 1;
    ProtocolHandlerFixture h(3, hello);
    CapturingDriver driver;
    h.useDriver(&driver);
    h.handler->setMassStorageDevice(30, true);
    const Bytes reply = configDescriptorReply(uaspConfiguration());
    h.deliver(message(MSG_CTRL_TRANSFER_ACK, reply, 30));
    const auto given = driver.taken();
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(Bytes(given[0].payload(), given[0].payload() + reply.size()), reply);
}

TEST_F(ServerMessagesUasp, TheWalkStaysInsideTheReceivedBytes)
{
    Bytes uasp = uaspConfiguration();
    // A reply claiming far more bytes than it carries: only the carried ones are walked.
    const Bytes overclaimed = configDescriptorReply(uasp, 0, 0x80, 2, 0xFFFFFFFF);
    Bytes got = delivered(overclaimed);
    EXPECT_EQ(got[16 + 9 + 7], 0x50);

    // A zero bLength ends the walk instead of looping on the same descriptor.
    Bytes zeroLength = {0, 2, 0, 0, 9, 4, 0, 0, 1, 8, 6, 0x62, 0};
    EXPECT_EQ(delivered(configDescriptorReply(zeroLength)), configDescriptorReply(zeroLength));

    // An interface descriptor cut off before its protocol byte is left alone.
    Bytes cutOff = {9, 4, 0, 0, 1, 8, 6};
    EXPECT_EQ(delivered(configDescriptorReply(cutOff)), configDescriptorReply(cutOff));

    // An "interface" descriptor too short to hold a protocol byte does not change the byte of
    // the descriptor after it.
    Bytes tooShort = {2, 4, 0, 0, 0, 8, 0, 0x62, 0, 0};
    EXPECT_EQ(delivered(configDescriptorReply(tooShort)), configDescriptorReply(tooShort));
    EXPECT_EQ(skipLines(), 1u);
}

// Compact isochronous replies -------------------------------------------------------------------

struct IsoPacket {
    uint32_t length;
    Bytes data;
    int32_t status;
};

Bytes compactIso(const std::vector<IsoPacket>& packets, uint32_t errorCount = 1, uint32_t startFrame = 77,
                 int64_t packedOverride = -1, const Bytes& tail = {})
{
    Bytes data;
    Bytes p(12, 0);
    for (const IsoPacket& packet : packets) {
        Bytes entry(12, 0);
        put32(entry, 0, packet.length);
        put32(entry, 4, static_cast<uint32_t>(packet.data.size()));
        put32(entry, 8, static_cast<uint32_t>(packet.status));
        p.insert(p.end(), entry.begin(), entry.end());
        data.insert(data.end(), packet.data.begin(), packet.data.end());
    }
    put32(p, 0, packedOverride >= 0 ? static_cast<uint32_t>(packedOverride) : static_cast<uint32_t>(data.size()));
    put32(p, 4, errorCount);
    put32(p, 8, startFrame);
    p.insert(p.end(), data.begin(), data.end());
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
}

MsgPtr isoMessage(const Bytes& payload)
{
    MsgPtr m = message(MSG_ISO_TRANSFER_COMPACT_ACK, payload, 44);
    m->requestId = 0x00000000CAFE0001ull;
    return m;
}

Bytes payloadOf(const MsgPtr& m)
{
    return Bytes(msgPayload(m.get()), msgPayload(m.get()) + m->payloadLength);
}

TEST(IsoRebuild, PacketsMoveToTheSlotsOfTheirPacketLengths)
{
    const Bytes first(10, 0xA1), third(30, 0xC3);
    const Bytes compact = compactIso({{100, first, 0}, {100, {}, -18}, {100, third, 0}});
    MsgPtr m = isoMessage(compact);
    ASSERT_EQ(rebuildCompactIsoAck(m), IsoRebuildResult::Ok);
    EXPECT_EQ(m->type, MSG_ISO_TRANSFER_ACK);
    EXPECT_EQ(uint32_t{m->payloadLength}, 12u + 36 + 300);
    EXPECT_EQ(uint32_t{m->deviceAddress}, 44u);
    EXPECT_EQ(uint64_t{m->requestId}, 0x00000000CAFE0001ull);
    const Bytes p = payloadOf(m);
    // Result word (the packed length), error count, start frame and descriptors unchanged.
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 48), Bytes(compact.begin(), compact.begin() + 48));
    const uint8_t* data = p.data() + 48;
    EXPECT_EQ(Bytes(data, data + 10), first);
    EXPECT_EQ(Bytes(data + 200, data + 230), third);
    // The rest of every slot is cleared: neither old heap contents nor other packets' bytes.
    EXPECT_EQ(Bytes(data + 10, data + 200), Bytes(190, 0));
    EXPECT_EQ(Bytes(data + 230, data + 300), Bytes(70, 0));
}

TEST(IsoRebuild, FullPacketsAfterAShortOneAreSpreadToo)
{
    const Bytes first(60, 0x11), second(100, 0x22);
    MsgPtr m = isoMessage(compactIso({{100, first, 0}, {100, second, 0}}));
    ASSERT_EQ(rebuildCompactIsoAck(m), IsoRebuildResult::Ok);
    EXPECT_EQ(uint32_t{m->payloadLength}, 12u + 24 + 200);
    const Bytes p = payloadOf(m);
    EXPECT_EQ(Bytes(p.begin() + 36, p.begin() + 96), first);
    EXPECT_EQ(Bytes(p.begin() + 136, p.begin() + 236), second);
}

TEST(IsoRebuild, TooFewBytesForADescriptorGiveAReplyWithoutPackets)
{
    // L - 12 - X below 12: no descriptors, whatever the packed length says.
    for (uint32_t extra : {0u, 5u, 11u}) {
        MsgPtr m = isoMessage(compactIso({}, 3, 9, 4, Bytes(4 + extra, 0x55)));
        ASSERT_EQ(rebuildCompactIsoAck(m), IsoRebuildResult::Ok);
        EXPECT_EQ(m->type, MSG_ISO_TRANSFER_ACK);
        EXPECT_EQ(uint32_t{m->payloadLength}, 12u);
        EXPECT_EQ(PayloadView(*m).le32(0), 4u);
        EXPECT_EQ(PayloadView(*m).le32(8), 9u);
    }
}

TEST(IsoRebuild, CountsThatDoNotFitAreRefusedBeforeAnythingMoves)
{
    const Bytes ten(10, 1);
    struct Case {
        const char* name;
        Bytes payload;
        IsoRebuildResult result;
    } cases[] = {
        {"shorter than the fixed fields", Bytes(11, 0), IsoRebuildResult::TooShort},
        {"packed length past the payload", compactIso({{100, ten, 0}}, 0, 0, 23), IsoRebuildResult::DataPastEnd},
        {"largest packed length", compactIso({{100, ten, 0}}, 0, 0, 0x7FFFFFFF), IsoRebuildResult::DataPastEnd},
        {"actual length over its packet length", compactIso({{4, ten, 0}}), IsoRebuildResult::ActualOverPacket},
        {"actual lengths above the packed data", compactIso({{100, ten, 0}, {100, ten, 0}}, 0, 0, 10, Bytes(10, 0)),
         IsoRebuildResult::ActualSumNotData},
        {"actual lengths below the packed data", compactIso({{100, ten, 0}}, 0, 0, 12, Bytes(2, 0)),
         IsoRebuildResult::ActualSumNotData},
        {"packet lengths beyond any message",
         compactIso({{0xFFFFFFFF, ten, 0}, {0xFFFFFFFF, {}, 0}}), IsoRebuildResult::TooLarge},
        {"packet lengths just beyond the frame limit", compactIso({{kMaxFrameSize - 33 - 12 - 12 + 1, {}, 0}}),
         IsoRebuildResult::TooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MsgPtr m = isoMessage(c.payload);
        EXPECT_EQ(rebuildCompactIsoAck(m), c.result);
        EXPECT_EQ(m->type, MSG_ISO_TRANSFER_COMPACT_ACK);
        EXPECT_EQ(payloadOf(m), c.payload);
    }
    MsgPtr atLimit = isoMessage(compactIso({{kMaxFrameSize - 33 - 12 - 12, {}, 0}}));
    EXPECT_EQ(rebuildCompactIsoAck(atLimit), IsoRebuildResult::Ok);
    EXPECT_EQ(msgTotalLength(atLimit.get()), size_t{kMaxFrameSize});
}

TEST_F(ServerMessages, RebuiltIsochronousRepliesReachTheDriverAndBrokenOnesAreDropped)
{
    h.useDriver(&driver);
    h.deliver(isoMessage(compactIso({{8, Bytes(8, 7), 0}, {8, Bytes(2, 9), 0}})));
    auto given = driver.taken();
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0].type(), MSG_ISO_TRANSFER_ACK);
    EXPECT_EQ(given[0].payloadLength(), 12u + 24 + 16);
    EXPECT_EQ(given[0].payload()[36 + 8], 9);
    EXPECT_EQ(given[0].connectionId, 3);

    driver.clear();
    h.deliver(isoMessage(compactIso({{4, Bytes(8, 7), 0}})));
    EXPECT_TRUE(driver.taken().empty());
    EXPECT_TRUE(logged("Compact isochronous reply of connection 3 for device 44 dropped: an actual length exceeds "
                       "its packet length"));
}

} // namespace

namespace {

// The record is changed on the main thread while the receive thread reads it for every
// configuration-descriptor reply; a thread sanitizer build checks the two never race.
TEST(ServerMessagesThreads, MassStorageRecordIsSharedSafelyWithTheReceiveThread)
{
    LogCapture log;
    ProtocolHandlerFixture h;
    CapturingDriver driver;
    h.useDriver(&driver);
    h.handler->start();
    constexpr int kRounds = 200;
    for (int i = 0; i < kRounds; ++i) {
        h.handler->putMessage(message(MSG_CTRL_TRANSFER_ACK, configDescriptorReply(uaspConfiguration()), 30));
        DeviceEvent device;
        device.address = 30;
        device.connectionId = 3;
        device.numConfigurations = 1;
        device.firstInterfaceClass = 8;
        device.state = static_cast<uint8_t>(i % 2 ? 2 : 0);
        postEvent(EVT_DEVICE_STATE, device);
        dispatchPending();
    }
    h.handler->stop();
    const auto given = driver.taken();
    ASSERT_EQ(given.size(), size_t{kRounds});
    for (const auto& entry : given) {
        const uint8_t protocol = entry.payload()[16 + 9 + 7];
        EXPECT_TRUE(protocol == 0x62 || protocol == 0x50);
    }
}

} // namespace
