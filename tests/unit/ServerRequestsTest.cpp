// Requests posted on the application's bus reach the Python protocol test server, which
// compares each with the request it builds from the wire format, header and payload byte for
// byte ("MATCH"). Also: which connection a request goes to, and whether the event goes on to
// older receivers afterwards.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BusRecorder.h"
#include "ConnectionHarness.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/EncryptedRequest.h"
#include "app/payloads/IgnoreDevicePayload.h"
#include "app/payloads/MessageBoxEvent.h"
#include "app/payloads/PortPowerControlPayload.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/RenameServerByHostnamePortEvent.h"
#include "app/payloads/RenameServerPayload.h"
#include "app/payloads/ReversePayload.h"
#include "app/payloads/SetDeviceNicknamePayload.h"
#include "app/payloads/StringPayload.h"
#include "app/payloads/ToggleFarreachPayload.h"
#include "net/Connection.h"

namespace {

// Connection state that getState and waitState report once the client has handled the server's
// hello. Each test waits for this state before it posts any request.
constexpr int kHelloReceived = 3;
// Both connections must reach this state after the close event at the end of the shared-serial
// test.
constexpr int kClosed = 8;

// Builds the reply that hub.expect returns when the next received request equals the given JSON.
// For example, session 1 and type 48 give "MATCH 1 48". Any other reply fails the EXPECT_EQ, and
// its text shows what the hub got instead.
std::string matched(int session, int type)
{
    return "MATCH " + std::to_string(session) + " " + std::to_string(type);
}

// Renames the hub has received so far (the hub compared the expected ones already).
size_t renamesSeen(HubProcess& hub)
{
    // Counts the GOT events of the rename type still pending in the hub. Callers first wait for a
    // later sentinel request, so every rename sent before it is already counted here.
    size_t n = 0;
    for (const HubProcess::Event& e : hub.pendingEvents())
        n += e.kind == "GOT" && e.type == MSG_RENAME_SERVER ? 1 : 0;
    return n;
}

// Decodes the bytes as UTF-8, so an escape pair like \xC3\xBC becomes the single character ü
// instead of two characters read in the locale's encoding.
wxString utf8(const char* text)
{
    return wxString::FromUTF8(text);
}

// Request events, recorded by a receiver bound before any protocol handler: it sees an event
// only when the handlers passed it on.
const std::initializer_list<int> kRequestIds = {
    EVT_PORT_POWER,          EVT_SERVER_CUSTOM_EVENT,       EVT_SET_DEVICE_NICKNAME,
    EVT_PERFORM_IGNORE_DEVICE, EVT_USE_DEVICE_WITH_PASSWORD, EVT_GET_TIME_IN_USE,
    EVT_CLAIM_PORT,          EVT_RELEASE_PORT,              EVT_RENAME_SERVER,
    EVT_RENAME_SERVER_BY_HOSTNAME_PORT, EVT_REVERSE_CLIENT_REQUEST_62, EVT_REVERSE_CLIENT_REQUEST_63,
    EVT_LIST_REVERSE_CLIENTS, EVT_TOGGLE_FARREACH,          EVT_SERVER_ADMIN_REQUEST,
    EVT_REMOTE_EXEC_REQUEST, EVT_ENCRYPTED_REQUEST,         EVT_SERVER_REQUEST_78,
    EVT_SERVER_TEXT_REQUEST_80,
};

// Each test gets a fresh hub, recorders and harness. The hub is reached as connection 1 and
// session 1.
struct HubRequests : ::testing::Test {
    // The serial SER-A is what serial-addressed requests must name exactly, and HubHost is the
    // host name the hub reports in its hello.
    HubProcess hub{{"--serial", "SER-A", "--hostname", "HubHost"}};
    BusRecorder passedOn{kRequestIds};
    BusRecorder boxes{EVT_DISPLAY_COALESCABLE_MESSAGE_BOX};
    ManagerHarness h;

    void SetUp() override
    {
        // A port of 0 means the hub process is not listening, so attaching would fail.
        ASSERT_NE(hub.port, 0);
        h.attach(hub);
        // CLIENT_READY shows the hub has the client's side of the handshake. kHelloReceived on
        // connection 1 shows the client has the hub's side. Only after both does a test start
        // posting.
        h.announceHub(hub, "from-lookup");
        ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_READY));
        ASSERT_TRUE(h.waitState(1, kHelloReceived));
    }
    // shutdown returns false when the harness could not stop cleanly, and that fails the test
    // after its body.
    void TearDown() override { EXPECT_TRUE(h.shutdown()); }
};

TEST_F(HubRequests, DeviceRequestsHaveTheirLayouts)
{
    // 0x01020304 is 1·16777216 + 2·65536 + 3·256 + 4 = 16909060, so the address goes as its full
    // 32-bit value. Connection id 1 targets the hub.
    postEvent(EVT_PORT_POWER, PortPowerControlPayload(0x01020304, 1, false));
    EXPECT_EQ(hub.expect(1, R"({"kind":"port_power","address":16909060,"on":false})"), matched(1, 48));
    postEvent(EVT_PORT_POWER, PortPowerControlPayload(9, 1, true));
    EXPECT_EQ(hub.expect(1, R"({"kind":"port_power","address":9,"on":true})"), matched(1, 48));

    postEvent(EVT_SERVER_CUSTOM_EVENT, AddressConnIdStringPayload(5, 1, "onSomething"));
    EXPECT_EQ(hub.expect(1, R"({"kind":"custom_device_event","text":"onSomething"})"), matched(1, 47));
    postEvent(EVT_SERVER_CUSTOM_EVENT, AddressConnIdStringPayload(5, 1, utf8("Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC")));
    EXPECT_EQ(hub.expect(1, R"({"kind":"custom_device_event","text":"Gr\u00fc\u00df \u20ac"})"), matched(1, 47));

    // 0x1234 = 4660 and 0xABCD = 43981 arrive as vendor_id and product_id, and 0x11223344 =
    // 287454020 arrives as the address.
    postEvent(EVT_SET_DEVICE_NICKNAME, SetDeviceNicknamePayload(0x11223344, 1, 0x1234, 0xABCD, "SN-9", "Scanner"));
    EXPECT_EQ(hub.expect(1, R"({"kind":"set_device_nickname","vendor_id":4660,"product_id":43981,
                               "address":287454020,"nickname":"Scanner","serial":"SN-9"})"),
              matched(1, 42));
    // 70 characters: 63 of them go; an empty serial leaves its field zero.
    const std::string seventy(70, 'n');
    postEvent(EVT_SET_DEVICE_NICKNAME, SetDeviceNicknamePayload(1, 1, 2, 3, "", seventy));
    EXPECT_EQ(hub.expect(1, R"({"kind":"set_device_nickname","vendor_id":2,"product_id":3,"address":1,"nickname":")" +
                                seventy + R"("})"),
              matched(1, 42));
    // 62 ASCII bytes and a two-byte character: the field takes 63 bytes, cutting the character.
    const std::string cutInside = std::string(62, 'a') + "\xC3\xA9";
    postEvent(EVT_SET_DEVICE_NICKNAME, SetDeviceNicknamePayload(1, 1, 2, 3, "", utf8(cutInside.c_str())));
    EXPECT_EQ(hub.expect(1, R"({"kind":"set_device_nickname","vendor_id":2,"product_id":3,"address":1,"nickname":")" +
                                std::string(62, 'a') + R"(\u00e9"})"),
              matched(1, 42));

    // 0x0781 = 1921 and 0x5581 = 21889. The third argument is the connection id, the same slot the
    // version-gate test fills with i + 1.
    postEvent(EVT_PERFORM_IGNORE_DEVICE, IgnoreDevicePayload(0x0781, 0x5581, 1, "4C530001", true));
    EXPECT_EQ(hub.expect(1, R"({"kind":"ignore_device","vendor_id":1921,"product_id":21889,
                               "qualify_by_serial":true,"serial":"4C530001"})"),
              matched(1, 61));
    // Not qualified: the serial stays off the wire.
    postEvent(EVT_PERFORM_IGNORE_DEVICE, IgnoreDevicePayload(0x0781, 0x5581, 1, "4C530001", false));
    EXPECT_EQ(hub.expect(1, R"({"kind":"ignore_device","vendor_id":1921,"product_id":21889,
                               "qualify_by_serial":false})"),
              matched(1, 61));

    // The text "ignored" never reaches the wire. Types 81, 83 and 84 are header only and carry
    // just the device address: 77, 78 or 79.
    postEvent(EVT_GET_TIME_IN_USE, AddressConnIdStringPayload(77, 1, "ignored"));
    EXPECT_EQ(hub.expect(1, R"({"kind":"header_only","msg_type":81,"address":77})"), matched(1, 81));
    postEvent(EVT_CLAIM_PORT, QualifiedAddressPayload(78, 1));
    EXPECT_EQ(hub.expect(1, R"({"kind":"header_only","msg_type":83,"address":78})"), matched(1, 83));
    postEvent(EVT_RELEASE_PORT, QualifiedAddressPayload(79, 1));
    EXPECT_EQ(hub.expect(1, R"({"kind":"header_only","msg_type":84,"address":79})"), matched(1, 84));
}

TEST_F(HubRequests, PasswordsGoAsTheirDigestAndNeverReachTheLog)
{
    struct Case {
        // A C++ literal: the backslashes of "\\secret" are one backslash typed.
        const char* password;  // as typed, UTF-8
        const char* json;      // the same text as a JSON string
    } cases[] = {
        {"secret", "secret"},
        {"\\secret", "\\\\secret"},
        {"user\\pa\\ss", "user\\\\pa\\\\ss"},
        {"user\\", "user\\\\"},
        {"", ""},
        {"k\xC3\xA4ufer\\\xE2\x82\xAC", "k\\u00e4ufer\\\\\\u20ac"},
    };
    // Clearing first means the scan below sees only records written while these six passwords were
    // sent.
    h.log.clear();
    for (const Case& c : cases) {
        // Puts the typed password in any failure message, so the failing case among the six is
        // named.
        SCOPED_TRACE(c.password);
        postEvent(EVT_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(66, 1, utf8(c.password)));
        EXPECT_EQ(hub.expect(1, std::string(R"({"kind":"device_password","address":66,"password":")") + c.json +
                                    R"("})"),
                  matched(1, 66));
    }
    // Neither the password nor its digest shows up in any record, at any level.
    for (const std::string& line : h.log.texts()) {
        // "secret" occurs in the first three typed passwords, so this catches any of them
        // appearing in plain text.
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        // This fixed hex text must also appear in no record.
        EXPECT_EQ(line.find("5ebe2294ecd0e0f08eab7690d2a6ee69"), std::string::npos) << line;
    }
}

TEST_F(HubRequests, ServerRequestsHaveTheirLayouts)
{
    // The literal is split so the \xBC escape ends there. Otherwise the following c, itself a hex
    // digit, would be swallowed into the escape.
    postEvent(EVT_RENAME_SERVER, RenameServerPayload("SER-A", utf8("K\xC3\xBC" "che")));
    EXPECT_EQ(hub.expect(1, R"({"kind":"rename_server","name":"K\u00fcche"})"), matched(1, 40));
    // An empty name is still sent, with an empty name field.
    postEvent(EVT_RENAME_SERVER, RenameServerPayload("SER-A", ""));
    EXPECT_EQ(hub.expect(1, R"({"kind":"rename_server","name":""})"), matched(1, 40));

    postEvent(EVT_REVERSE_CLIENT_REQUEST_63, ReversePayload("SER-A", "client-01", 7577));
    EXPECT_EQ(hub.expect(1, R"({"kind":"reverse_client","msg_type":63,"host":"client-01","port":7577})"),
              matched(1, 63));
    // 4294967295 is 2^32 − 1, the largest uint32_t. It arrives whole, so the port field is not cut
    // to 16 bits.
    postEvent(EVT_REVERSE_CLIENT_REQUEST_62, ReversePayload("SER-A", utf8("b\xC3\xBCro"), 4294967295u));
    EXPECT_EQ(hub.expect(1, R"({"kind":"reverse_client","msg_type":62,"host":"b\u00fcro","port":4294967295})"),
              matched(1, 62));

    // The payload holds only the serial, which picks the connection. The request itself is header
    // only, type 64.
    postEvent(EVT_LIST_REVERSE_CLIENTS, StringPayload("SER-A"));
    EXPECT_EQ(hub.expect(1, R"({"kind":"header_only","msg_type":64})"), matched(1, 64));

    postEvent(EVT_TOGGLE_FARREACH, ToggleFarreachPayload(false, "SER-A"));
    EXPECT_EQ(hub.expect(1, R"({"kind":"toggle_farreach","on":false})"), matched(1, 75));
    postEvent(EVT_TOGGLE_FARREACH, ToggleFarreachPayload(true, "SER-A"));
    EXPECT_EQ(hub.expect(1, R"({"kind":"toggle_farreach","on":true})"), matched(1, 75));

    // The extra long is the connection id; 1 selects the hub. The next test shows 0, -1 and 65537
    // select nothing.
    postExtraLongEvent(EVT_SERVER_ADMIN_REQUEST, 1);
    EXPECT_EQ(hub.expect(1, R"({"kind":"header_only","msg_type":54})"), matched(1, 54));

    // The bytes go verbatim, zeros and 0xFF included, and the hub shows them as the hex
    // 0001feff00. An empty vector below is still sent, with empty data.
    postEvent(EVT_REMOTE_EXEC_REQUEST, EncryptedRequest(std::vector<uint8_t>{0, 1, 0xFE, 0xFF, 0}, 1));
    EXPECT_EQ(hub.expect(1, R"({"kind":"opaque_request","msg_type":56,"data":"0001feff00"})"), matched(1, 56));
    postEvent(EVT_ENCRYPTED_REQUEST, EncryptedRequest(std::vector<uint8_t>{}, 1));
    EXPECT_EQ(hub.expect(1, R"({"kind":"opaque_request","msg_type":69,"data":""})"), matched(1, 69));

    // The text "unused" is not sent; type 78 is header only. Type 80 below carries its text.
    postEvent(EVT_SERVER_REQUEST_78, AddressConnIdStringPayload(123, 1, "unused"));
    EXPECT_EQ(hub.expect(1, R"({"kind":"header_only","msg_type":78})"), matched(1, 78));
    postEvent(EVT_SERVER_TEXT_REQUEST_80, AddressConnIdStringPayload(123, 1, utf8("50% \xE2\x82\xAC")));
    EXPECT_EQ(hub.expect(1, R"({"kind":"server_text_request","text":"50% \u20ac"})"), matched(1, 80));
    // Empty text is still sent. The address 0, unlike connection id 1, does not decide the target.
    postEvent(EVT_SERVER_TEXT_REQUEST_80, AddressConnIdStringPayload(0, 1, ""));
    EXPECT_EQ(hub.expect(1, R"({"kind":"server_text_request","text":""})"), matched(1, 80));
}

TEST_F(HubRequests, RequestsForOtherConnectionsOrServersAreNotSent)
{
    // Each request here names connection 2 or 0, or a serial that is not exactly SER-A, so none
    // may reach the hub.
    postEvent(EVT_PORT_POWER, PortPowerControlPayload(1, 2, true));
    postEvent(EVT_SERVER_CUSTOM_EVENT, AddressConnIdStringPayload(1, 2, "x"));
    postEvent(EVT_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(1, 2, "x"));
    postEvent(EVT_GET_TIME_IN_USE, AddressConnIdStringPayload(1, 0, ""));
    postEvent(EVT_CLAIM_PORT, QualifiedAddressPayload(1, 2));
    // Serials are compared exactly. A different letter case, a trailing space, a single changed
    // letter, the empty string and the prefix SER all miss.
    postEvent(EVT_RENAME_SERVER, RenameServerPayload("ser-a", "lower case serial"));
    postEvent(EVT_RENAME_SERVER, RenameServerPayload("SER-A ", "longer serial"));
    postEvent(EVT_REVERSE_CLIENT_REQUEST_62, ReversePayload("SER-a", "h", 1));
    postEvent(EVT_LIST_REVERSE_CLIENTS, StringPayload(""));
    postEvent(EVT_TOGGLE_FARREACH, ToggleFarreachPayload(true, "SER"));
    postExtraLongEvent(EVT_SERVER_ADMIN_REQUEST, 0);
    postExtraLongEvent(EVT_SERVER_ADMIN_REQUEST, -1);
    // 65537 is 65536 + 1. Cut to 16 bits it would be 1, the hub's connection, so this request
    // staying unsent shows the full value is compared.
    postExtraLongEvent(EVT_SERVER_ADMIN_REQUEST, 65537);
    postEvent(EVT_REMOTE_EXEC_REQUEST, EncryptedRequest(std::vector<uint8_t>{1}, 65537));
    postEvent(EVT_SERVER_TEXT_REQUEST_80, AddressConnIdStringPayload(0, 2, "x"));
    // Events whose payload is not of the handler's class are passed on, unread.
    postEvent(EVT_RENAME_SERVER, StringPayload("SER-A"));
    // No payload at all, so nothing for the handler to read.
    postEvent(EVT_USE_DEVICE_WITH_PASSWORD);
    // Sent after all of them on the same queue: once it has arrived, none of them can follow.
    postEvent(EVT_CLAIM_PORT, QualifiedAddressPayload(4242, 1));
    HubProcess::Event sentinel;
    ASSERT_TRUE(hub.waitFor(sentinel, "GOT", MSG_CLAIM_PORT));
    EXPECT_EQ(sentinel.deviceAddress, 4242u);
    // Any GOT event other than a ping or the hello means one of the requests above was sent; the
    // failure shows its line. The expected 18 passed-on events are the 15 misdirected requests,
    // the 2 with foreign payloads and the sentinel, since EVT_CLAIM_PORT is passed on after
    // sending.
    for (const HubProcess::Event& e : hub.pendingEvents())
        EXPECT_TRUE(e.kind != "GOT" || e.type == MSG_PING || e.type == MSG_CLIENT_HELLO) << e.line;
    // Every one of them went on to the older receivers.
    EXPECT_EQ(passedOn.events.size(), 18u);
}

TEST_F(HubRequests, SomeRequestsEndTheirEventOnceSentAndTheOthersPassItOn)
{
    // passesOn true means the handler sends the request and still lets older receivers see the
    // event. False means sending ends the event, so passedOn never counts it.
    const struct {
        int id;
        bool passesOn;
    } rows[] = {
        {EVT_PORT_POWER, true},           {EVT_SERVER_CUSTOM_EVENT, true},       {EVT_SET_DEVICE_NICKNAME, true},
        {EVT_PERFORM_IGNORE_DEVICE, true}, {EVT_USE_DEVICE_WITH_PASSWORD, false}, {EVT_GET_TIME_IN_USE, false},
        {EVT_CLAIM_PORT, true},           {EVT_RELEASE_PORT, true},              {EVT_RENAME_SERVER, true},
        {EVT_REVERSE_CLIENT_REQUEST_62, true}, {EVT_REVERSE_CLIENT_REQUEST_63, true},
        {EVT_LIST_REVERSE_CLIENTS, false}, {EVT_TOGGLE_FARREACH, true},          {EVT_SERVER_ADMIN_REQUEST, true},
        {EVT_REMOTE_EXEC_REQUEST, true},  {EVT_ENCRYPTED_REQUEST, true},         {EVT_SERVER_REQUEST_78, false},
        {EVT_SERVER_TEXT_REQUEST_80, false},
    };
    // Every id is posted once, to connection 1 or serial SER-A, so each is sent. passedOn must
    // then count 1 or 0 per id, as the table says.
    postEvent(EVT_PORT_POWER, PortPowerControlPayload(1, 1, true));
    postEvent(EVT_SERVER_CUSTOM_EVENT, AddressConnIdStringPayload(1, 1, "x"));
    postEvent(EVT_SET_DEVICE_NICKNAME, SetDeviceNicknamePayload(1, 1, 1, 1, "", "n"));
    postEvent(EVT_PERFORM_IGNORE_DEVICE, IgnoreDevicePayload(1, 1, 1, "", false));
    postEvent(EVT_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(1, 1, "pw"));
    postEvent(EVT_GET_TIME_IN_USE, AddressConnIdStringPayload(1, 1, ""));
    postEvent(EVT_CLAIM_PORT, QualifiedAddressPayload(1, 1));
    postEvent(EVT_RELEASE_PORT, QualifiedAddressPayload(1, 1));
    postEvent(EVT_RENAME_SERVER, RenameServerPayload("SER-A", "n"));
    postEvent(EVT_REVERSE_CLIENT_REQUEST_62, ReversePayload("SER-A", "h", 1));
    postEvent(EVT_REVERSE_CLIENT_REQUEST_63, ReversePayload("SER-A", "h", 1));
    postEvent(EVT_LIST_REVERSE_CLIENTS, StringPayload("SER-A"));
    postEvent(EVT_TOGGLE_FARREACH, ToggleFarreachPayload(true, "SER-A"));
    postExtraLongEvent(EVT_SERVER_ADMIN_REQUEST, 1);
    postEvent(EVT_REMOTE_EXEC_REQUEST, EncryptedRequest(std::vector<uint8_t>{1}, 1));
    postEvent(EVT_ENCRYPTED_REQUEST, EncryptedRequest(std::vector<uint8_t>{1}, 1));
    postEvent(EVT_SERVER_REQUEST_78, AddressConnIdStringPayload(1, 1, ""));
    postEvent(EVT_SERVER_TEXT_REQUEST_80, AddressConnIdStringPayload(1, 1, "t"));
    // Type 80 is posted last and events are handled in order. Once it arrives, every earlier event
    // has been handled and passedOn is complete.
    ASSERT_TRUE(hub.waitFor("GOT", MSG_SERVER_TEXT_REQUEST_80));
    for (const auto& row : rows)
        EXPECT_EQ(passedOn.count(row.id), row.passesOn ? 1u : 0u) << "event " << row.id;
}

TEST_F(HubRequests, RenameByHostAndPortMatchesTheReportedNameOrThePeerAddress)
{
    // The hub's listening port, the one the connection used. A request matches only with this
    // port.
    const uint32_t port = static_cast<uint32_t>(hub.port);
    // The server reported "HubHost": compared ignoring letter case; then the peer's address.
    postEvent(EVT_RENAME_SERVER_BY_HOSTNAME_PORT, RenameServerByHostnamePortEvent("hubhost", port, "by name"));
    EXPECT_EQ(hub.expect(1, R"({"kind":"rename_server","name":"by name"})"), matched(1, 40));
    postEvent(EVT_RENAME_SERVER_BY_HOSTNAME_PORT, RenameServerByHostnamePortEvent("127.0.0.1", port, "by address"));
    EXPECT_EQ(hub.expect(1, R"({"kind":"rename_server","name":"by address"})"), matched(1, 40));
    // Another port, a longer name, or the transport's host (not consulted here): nothing.
    postEvent(EVT_RENAME_SERVER_BY_HOSTNAME_PORT, RenameServerByHostnamePortEvent("hubhost", port + 1, "x"));
    // Not a match: "hubhost.lan" only begins with the reported name.
    postEvent(EVT_RENAME_SERVER_BY_HOSTNAME_PORT, RenameServerByHostnamePortEvent("hubhost.lan", port, "x"));
    postEvent(EVT_SERVER_ADMIN_REQUEST);  // extra long 0: no connection
    // Sentinel sent to connection 1 after the renames. Once it arrives, every rename that was sent
    // is pending.
    postExtraLongEvent(EVT_SERVER_ADMIN_REQUEST, 1);
    ASSERT_TRUE(hub.waitFor("GOT", MSG_SERVER_ADMIN_REQUEST));
    // Only "by name" and "by address" arrived.
    EXPECT_EQ(renamesSeen(hub), 2u);
}

TEST(HubRequestsWithoutHostName, RenameByHostAndPortComparesTheTransportsHost)
{
    // With an empty host name, the hub's hello names no host, so only the transport host is
    // compared.
    HubProcess hub({"--serial", "SER-B", "--hostname", ""});
    ManagerHarness h;
    h.attach(hub);
    // The transport host is LOCALHOST in upper case, so the later "localhost" matches without
    // regard to case.
    h.announce("LOCALHOST", hub.port, "b");
    ASSERT_TRUE(hub.waitFor("GOT", MSG_CLIENT_READY));
    const uint32_t port = static_cast<uint32_t>(hub.port);
    // The peer address is not consulted when the hello named no host.
    postEvent(EVT_RENAME_SERVER_BY_HOSTNAME_PORT, RenameServerByHostnamePortEvent("127.0.0.1", port, "by address"));
    postEvent(EVT_RENAME_SERVER_BY_HOSTNAME_PORT, RenameServerByHostnamePortEvent("localhost", port, "by host"));
    EXPECT_EQ(hub.expect(1, R"({"kind":"rename_server","name":"by host"})"), matched(1, 40));
    postExtraLongEvent(EVT_SERVER_ADMIN_REQUEST, 1);
    ASSERT_TRUE(hub.waitFor("GOT", MSG_SERVER_ADMIN_REQUEST));
    // Exactly the one rename made by "by host".
    EXPECT_EQ(renamesSeen(hub), 1u);
    EXPECT_TRUE(h.shutdown());
}

TEST(HubRequestsVersionGate, IgnoreRequestsGoOnlyToServersFrom243On)
{
    // Index i becomes connection i + 1. 2.4.2 and 1.9.9 are below 2.4.3; the other three are at or
    // above it.
    const char* versions[] = {"2.4.2", "2.4.3", "2.5.0", "3.0.0", "1.9.9"};
    std::vector<std::unique_ptr<HubProcess>> hubs;
    BusRecorder boxes{EVT_DISPLAY_COALESCABLE_MESSAGE_BOX};
    ManagerHarness h;
    // Each hub is attached and waited on before the next starts, so connection ids follow array
    // order, 1 to 5.
    for (int i = 0; i < 5; ++i) {
        hubs.push_back(std::make_unique<HubProcess>(
            std::vector<std::string>{"--serial", "V" + std::to_string(i), "--server-version", versions[i]}));
        h.attach(*hubs.back());
        h.announceHub(*hubs.back(), "v");
        ASSERT_TRUE(hubs.back()->waitFor("GOT", MSG_CLIENT_READY));
        ASSERT_TRUE(h.waitState(static_cast<uint16_t>(i + 1), kHelloReceived));
    }
    // One ignore request per connection id, 1 to 5, all asking to qualify by serial "S".
    for (int i = 0; i < 5; ++i)
        postEvent(EVT_PERFORM_IGNORE_DEVICE, IgnoreDevicePayload(1, 2, static_cast<uint16_t>(i + 1), "S", true));
    // Indices 1 to 3, connections 2 to 4, are the servers at 2.4.3 or later. Each of them gets the
    // full request.
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(hubs[i]->expect(1, R"({"kind":"ignore_device","vendor_id":1,"product_id":2,
                                         "qualify_by_serial":true,"serial":"S"})"),
                  matched(1, 61))
            << versions[i];
    // One message box per refused server, in posting order: connection 1 (2.4.2), then connection
    // 5 (1.9.9).
    const auto shown = boxes.payloads<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].message, "Only supported with server version 2.4.3 or later.\n\nThis server is version 2.4.2");
    EXPECT_EQ(shown[0].style, 516);
    EXPECT_EQ(shown[1].message, "Only supported with server version 2.4.3 or later.\n\nThis server is version 1.9.9");
    // The two refused servers must not receive an ignore request within the wait.
    for (int i : {0, 4})
        EXPECT_FALSE(hubs[i]->waitFor("GOT", MSG_IGNORE_DEVICE, 0, 300)) << versions[i];
    EXPECT_TRUE(h.shutdown());
}

// Two live connections to servers with one serial. The connection manager closes the newer of
// two such connections as soon as its hello names the serial, so the pair is made here without
// a manager: each connection with its own protocol handler, bound in order, as they would be
// while both exist.
TEST(HubRequestsSharedSerial, SerialRequestsGoToEveryConnectionAndTheListOnlyToTheNewest)
{
    // Both hubs report the same serial, TWIN. No manager is involved, so neither connection gets
    // closed.
    HubProcess older({"--serial", "TWIN"});
    HubProcess newer({"--serial", "TWIN"});
    LogCapture log;
    MemoryConfigApplication app;
    // Configuration the connections read through &app.
    app.setLong("/Transport/PingInterval", 1);
    app.setLong("/Transport/PingTimeout", 60);
    std::atomic<ClientDriver*> driver{nullptr};
    // Waits on either hub run dispatchPending, so bus events posted by the test are handled while
    // it waits.
    older.idle = newer.idle = [] { dispatchPending(); };
    std::vector<std::unique_ptr<Connection>> connections;
    for (HubProcess* hub : {&older, &newer}) {
        // Ids 1 and 2 in creation order. The older hub is connected first, so its handler is bound
        // first.
        const auto id = static_cast<uint16_t>(connections.size() + 1);
        connections.push_back(std::make_unique<Connection>(
            &app, driver, id, new TCPTransport(-1, &app, "127.0.0.1", hub->port, false), "lookup"));
        connections.back()->start();
        ASSERT_TRUE(hub->waitFor("GOT", MSG_CLIENT_READY));
        // The older connection reaches kHelloReceived before the newer one is created, so both are
        // live when the requests go out.
        ASSERT_TRUE(pumpUntil([&] { return connections.back()->getState() == kHelloReceived; }));
    }

    // The four requests posted first name the serial and must reach both connections. The list
    // request must reach only the newer one.
    postEvent(EVT_RENAME_SERVER, RenameServerPayload("TWIN", "Both"));
    postEvent(EVT_REVERSE_CLIENT_REQUEST_62, ReversePayload("TWIN", "h", 1));
    postEvent(EVT_REVERSE_CLIENT_REQUEST_63, ReversePayload("TWIN", "h", 2));
    postEvent(EVT_TOGGLE_FARREACH, ToggleFarreachPayload(true, "TWIN"));
    postEvent(EVT_LIST_REVERSE_CLIENTS, StringPayload("TWIN"));
    // Each hub must get all four serial requests in the order they were posted.
    for (HubProcess* hub : {&older, &newer}) {
        EXPECT_EQ(hub->expect(1, R"({"kind":"rename_server","name":"Both"})"), matched(1, 40));
        EXPECT_EQ(hub->expect(1, R"({"kind":"reverse_client","msg_type":62,"host":"h","port":1})"), matched(1, 62));
        EXPECT_EQ(hub->expect(1, R"({"kind":"reverse_client","msg_type":63,"host":"h","port":2})"), matched(1, 63));
        EXPECT_EQ(hub->expect(1, R"({"kind":"toggle_farreach","on":true})"), matched(1, 75));
    }
    EXPECT_EQ(newer.expect(1, R"({"kind":"header_only","msg_type":64})"), matched(1, 64));
    // The older hub must not receive the list request within the wait.
    EXPECT_FALSE(older.waitFor("GOT", MSG_LIST_REVERSE_CLIENTS, 0, 500));

    // -1 addresses every connection, so both must reach kClosed.
    postExtraLongEvent(EVT_CLOSE_CONNECTION, -1);
    ASSERT_TRUE(pumpUntil([&] {
        return connections[0]->getState() == kClosed && connections[1]->getState() == kClosed;
    }));
    // Clearing first destroys the connections while app and log still exist. dispatchPending then
    // handles whatever they queued on the way out.
    connections.clear();
    dispatchPending();
}

} // namespace
