// The lookup switches (auto-find, the reverse listeners) from the control command to the
// lookup services' events, and the manual server list and rename commands, each through its
// row of the command table.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceUseFixture.h"
#include "InertServer.h"
#include "app/EventIds.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/HostPortPayload.h"
#include "app/payloads/LookupStateControlEvent.h"
#include "app/payloads/RenameServerByHostnamePortEvent.h"
#include "app/payloads/StringPayload.h"
#include "ipc/CommandTable.h"
#include "ipc/ControlRequest.h"
#include "ipc/SyncClass.h"

namespace {

// Runs one request through its row of the command table, as the dispatcher does.
wxString run(IPCServer& server, const wxString& text)
{
    // Returns "NO ROW" when the keyword has no table row. Otherwise it calls the row's member
    // function on the server with a fresh SyncClass.
    ControlRequest request(text);
    const CommandRow* row = CommandTable::find(request.keyword());
    if (!row)
        return "NO ROW";
    SyncClass sync;
    return (server.*row->run)(request, sync);
}

// Deleting first means a null value leaves the key absent instead of keeping the last case's
// value.
void setOrRemove(LocalApplication& app, const wxString& key, const char* value)
{
    app.config.lock()->DeleteEntry(key);
    if (value)
        app.writeConfigString(key, value);
}

using Control = std::pair<wxString, int>;

// Pairs of service name and action in the order they were posted.
std::vector<Control> controls(const BusRecorder& bus)
{
    std::vector<Control> out;
    for (const auto& c : bus.payloads<LookupStateControlEvent>(EVT_LOOKUP_CONTROL))
        out.emplace_back(c.serviceName, c.action);
    return out;
}

class LookupCommands : public DeviceUseFixture {
protected:
    InertServer server{false, &app()};
};

TEST_F(LookupCommands, EachSwitchFlipsItsSettingAndStartsOrStopsItsServices)
{
    struct Case {
        const char* name;
        void (LocalApplication::*handler)(wxThreadEvent&);
        const char* key;
        const char* stored;  // null: absent
        const char* after;
        std::vector<Control> posted;
    } cases[] = {
        {"auto-find off to on", &LocalApplication::handleToggleAutoFind, "/General/AutoFind", "0", "1",
         {{"Bonjour", 0}, {"Bonjour SSL", 0}}},
        {"auto-find on to off", &LocalApplication::handleToggleAutoFind, "/General/AutoFind", "1", "0",
         {{"Bonjour", 1}, {"Bonjour SSL", 1}}},
        {"auto-find absent follows the default (off)", &LocalApplication::handleToggleAutoFind, "/General/AutoFind",
         nullptr, "1", {{"Bonjour", 0}, {"Bonjour SSL", 0}}},
        {"disabling an auto-find already off", &LocalApplication::handleDisableAutoFind, "/General/AutoFind", "0",
         "0", {{"Bonjour", 1}, {"Bonjour SSL", 1}}},
        {"reverse absent", &LocalApplication::handleToggleReverseLookup, "/General/ReverseLookup", nullptr, "1",
         {{"Reverse", 0}}},
        {"reverse on", &LocalApplication::handleToggleReverseLookup, "/General/ReverseLookup", "1", "0",
         {{"Reverse", 1}}},
        {"TLS reverse absent", &LocalApplication::handleToggleSSLReverseLookup, "/General/SSLReverseLookup", nullptr,
         "1", {{"SSLReverse", 0}}},
        {"TLS reverse on", &LocalApplication::handleToggleSSLReverseLookup, "/General/SSLReverseLookup", "1", "0",
         {{"SSLReverse", 1}}},
    };
    LocalApplication& app = DeviceUseFixture::app();
    for (const Case& c : cases) {
        // Each case starts from its own stored value because the app and its settings are shared
        // by every case.
        setOrRemove(app, c.key, c.stored);
        BusRecorder bus({EVT_LOOKUP_CONTROL});
        // The handler is called directly with a plain thread event; its control events are posted,
        // so they are counted only after dispatchPending.
        wxThreadEvent event(wxEVT_THREAD, 0);
        (app.*c.handler)(event);
        dispatchPending();
        // "absent" would show if the handler never wrote the key. An absent auto-find counts as
        // off, so toggling writes "1". Disabling posts stops for both services even when auto-find
        // is already off.
        EXPECT_EQ(app.getConfigString(c.key, "absent"), c.after) << c.name;
        EXPECT_EQ(controls(bus), c.posted) << c.name;
    }
}

TEST_F(LookupCommands, OnAndOffActOnlyWhenTheToggleWouldGiveThatState)
{
    struct Case {
        const char* request;
        const char* key;
        const char* stored;
        int toggles;  // posted toggle events
        int event;
    } cases[] = {
        {"REVERSE", "/General/ReverseLookup", "1", 1, EVT_TOGGLE_REVERSE_LOOKUP},
        {"reverse", "/General/ReverseLookup", nullptr, 1, EVT_TOGGLE_REVERSE_LOOKUP},
        {"REVERSE ON", "/General/ReverseLookup", "1", 0, EVT_TOGGLE_REVERSE_LOOKUP},
        {"REVERSE ON", "/General/ReverseLookup", nullptr, 1, EVT_TOGGLE_REVERSE_LOOKUP},
        {"Reverse Off,x", "/General/ReverseLookup", "1", 1, EVT_TOGGLE_REVERSE_LOOKUP},
        {"REVERSE OFF", "/General/ReverseLookup", "0", 0, EVT_TOGGLE_REVERSE_LOOKUP},
        {"SSLREVERSE", "/General/SSLReverseLookup", "0", 1, EVT_TOGGLE_SSL_REVERSE_LOOKUP},
        {"SSLREVERSE ON", "/General/SSLReverseLookup", "1", 0, EVT_TOGGLE_SSL_REVERSE_LOOKUP},
        {"SSLREVERSE ON", "/General/SSLReverseLookup", "0", 1, EVT_TOGGLE_SSL_REVERSE_LOOKUP},
        {"SSLREVERSE OFF", "/General/SSLReverseLookup", nullptr, 0, EVT_TOGGLE_SSL_REVERSE_LOOKUP},
        {"SSLREVERSE OFF", "/General/SSLReverseLookup", "1", 1, EVT_TOGGLE_SSL_REVERSE_LOOKUP},
        {"AUTOFIND", "/General/AutoFind", nullptr, 1, EVT_TOGGLE_AUTO_FIND},
    };
    // The keyword and argument match in any case, and text after a comma is ignored, as in
    // "Reverse Off,x". Absent counts as off: REVERSE ON with nothing stored toggles once, and
    // SSLREVERSE OFF with nothing stored does nothing.
    for (const Case& c : cases) {
        setOrRemove(app(), c.key, c.stored);
        BusRecorder bus({EVT_TOGGLE_REVERSE_LOOKUP, EVT_TOGGLE_SSL_REVERSE_LOOKUP, EVT_TOGGLE_AUTO_FIND});
        EXPECT_EQ(run(server, c.request), "OK") << c.request;
        dispatchPending();
        // Comparing the total with the count for the expected id shows no other toggle was posted.
        EXPECT_EQ(bus.events.size(), static_cast<size_t>(c.toggles)) << c.request;
        EXPECT_EQ(bus.count(c.event), static_cast<size_t>(c.toggles)) << c.request;
    }
}

TEST_F(LookupCommands, TheListAnswersOneStoredEntryPerLine)
{
    struct Case {
        const char* stored;
        const char* answer;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"hub1:17602,[fe80::1]:17601", "hub1:17602\n[fe80::1]:17601\n"},
        {"hub1:17602,,hub2:5000,,", "hub1:17602\n\nhub2:5000\n"},
    };
    // Entries are split at commas and empty middle entries stay as empty lines, while trailing
    // empty entries give no line. For example, "hub1:17602,,hub2:5000,," answers three lines.
    for (const Case& c : cases) {
        setOrRemove(app(), "/Settings/ManualHubs", c.stored);
        EXPECT_EQ(run(server, "MANUAL HUB LIST"), c.answer) << (c.stored ? c.stored : "(absent)");
    }
}

TEST_F(LookupCommands, RemoveAllPostsOneRemovalPerStoredEntry)
{
    // Seven entries: six become manual removals and the Farreach-form text becomes the seventh, a
    // Farreach removal.
    app().writeConfigString(
        "/Settings/ManualHubs", "hub1:17602,,hub2:5000,fe80::1:17601,[fe80::2]:80,ABCDEFGHIJ-KLMNOPQRSTU,x");
    BusRecorder bus({EVT_REMOVE_MANUAL_HUB, EVT_REMOVE_FARREACH_HUB});
    EXPECT_EQ(run(server, "MANUAL HUB REMOVE ALL"), "OK");
    dispatchPending();
    std::vector<std::pair<wxString, int>> removed;
    for (const auto& hub : bus.payloads<HostPortPayload>(EVT_REMOVE_MANUAL_HUB))
        removed.emplace_back(hub.host, hub.port);
    // An empty entry and "x" both give {"", 0}. "fe80::1:17601" splits at its last colon, and the
    // bracketed host keeps its brackets.
    EXPECT_EQ(removed, (std::vector<std::pair<wxString, int>>{
                           {"hub1", 17602}, {"", 0}, {"hub2", 5000}, {"fe80::1", 17601}, {"[fe80::2]", 80}, {"", 0}}));
    auto farreach = bus.payloads<StringPayload>(EVT_REMOVE_FARREACH_HUB);
    ASSERT_EQ(farreach.size(), 1u);
    EXPECT_EQ(farreach[0].string, "ABCDEFGHIJ-KLMNOPQRSTU");
    // Index 5 shows the Farreach removal is posted in its stored position among the others.
    EXPECT_EQ(bus.ids()[5], EVT_REMOVE_FARREACH_HUB);
}

TEST_F(LookupCommands, TheTargetIsSplitAtItsLastColon)
{
    struct Case {
        const char* request;
        const char* answer;
        const char* hostname;
        uint32_t port;
        const char* name;
    } cases[] = {
        {"SERVER RENAME,hub1:17602,Kitchen", "OK", "hub1", 17602, "Kitchen"},
        {"SERVER RENAME,192.168.1.5:80x,K\u00fcche", "OK", "192.168.1.5", 80, "K\u00fcche"},
        {"SERVER RENAME,[fe80::1]:17602,v6", "OK", "fe80::1", 17602, "v6"},
        {"SERVER RENAME,fe80::1:17602,v6", "OK", "fe80::1", 17602, "v6"},
        {"SERVER RENAME,hub1: +5,n", "OK", "hub1", 5, "n"},
        {"SERVER RENAME,17602,n", "OK", "", 17602, "n"},
        {"SERVER RENAME,hub1:abc,n", "OK", "hub1", 0, "n"},
        {"SERVER RENAME,hub1:99999999999,n", "OK", "hub1", 0, "n"},
        {"SERVER RENAME,hub1:17602", "OK", "hub1", 17602, ""},
        {"SERVER RENAME,hub1:17602,a/b", "ERROR: Invalid server name", nullptr, 0, nullptr},
        {"SERVER RENAME,hub1:17602,../x", "ERROR: Invalid server name", nullptr, 0, nullptr},
    };
    // Ports take leading digits, so "80x" gives 80 and " +5" gives 5. Text with no colon is all
    // port with an empty host. Non-numeric or overflowing ports give 0. Brackets are stripped from
    // the host, unlike in manual hub commands. A name containing "/" is refused and nothing is
    // posted.
    for (const Case& c : cases) {
        BusRecorder bus({EVT_RENAME_SERVER_BY_HOSTNAME_PORT});
        EXPECT_EQ(run(server, wxString::FromUTF8(c.request)), c.answer) << c.request;
        dispatchPending();
        auto sent = bus.payloads<RenameServerByHostnamePortEvent>(EVT_RENAME_SERVER_BY_HOSTNAME_PORT);
        if (!c.hostname) {
            EXPECT_TRUE(sent.empty()) << c.request;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.request;
        EXPECT_EQ(sent[0].hostname, c.hostname) << c.request;
        EXPECT_EQ(sent[0].port, c.port) << c.request;
        EXPECT_EQ(sent[0].serverName, wxString::FromUTF8(c.name)) << c.request;
    }
}

// ü is two bytes in UTF-8, so 125 + 2 = 127 bytes is accepted and 126 + 2 = 128 is refused.
TEST_F(LookupCommands, ANameMustFitTheFieldAServerReportsItIn)
{
    // 127 bytes of UTF-8 fit (with the terminating zero) in the 128 bytes of a server hello.
    EXPECT_EQ(run(server, "SERVER RENAME,hub1:1," + wxString('n', 127)), "OK");
    EXPECT_EQ(run(server, "SERVER RENAME,hub1:1," + wxString('n', 128)), "ERROR: Invalid server name");
    EXPECT_EQ(run(server, "SERVER RENAME,hub1:1," + wxString('n', 125) + L"\u00fc"), "OK");
    EXPECT_EQ(run(server, "SERVER RENAME,hub1:1," + wxString('n', 126) + L"\u00fc"), "ERROR: Invalid server name");
    dispatchPending();
}

} // namespace

namespace {

TEST_F(LookupCommands, ManualHubAddAndRemoveTakeEveryHostForm)
{
    const wxString farreach = "ABCDEFGHIJ-KLMNOPQRSTU";
    struct Case {
        wxString request;
        const char* answer;
        int event;  // 0: nothing posted
        wxString host;  // the host, or the Farreach text
        int port;
    } cases[] = {
        {"MANUAL HUB ADD, hub1:5000 ", "OK", EVT_ADD_MANUAL_HUB, "hub1", 5000},
        {"manual hub add,hub1", "OK", EVT_ADD_MANUAL_HUB, "hub1", 17602},
        {"MANUAL HUB ADD,192.168.1.5:17601", "OK", EVT_ADD_MANUAL_HUB, "192.168.1.5", 17601},
        {"MANUAL HUB ADD,fe80::1", "OK", EVT_ADD_MANUAL_HUB, "fe80::1", 17602},
        {"MANUAL HUB ADD,[fe80::1]", "OK", EVT_ADD_MANUAL_HUB, "[fe80::1]", 17602},
        {"MANUAL HUB ADD,[fe80::1]:5000", "OK", EVT_ADD_MANUAL_HUB, "[fe80::1]", 5000},
        {"MANUAL HUB ADD, " + farreach, "OK", EVT_ADD_FARREACH_HUB, farreach, 0},
        {"MANUAL HUB ADD", "ERROR: Invalid server address", 0, "", 0},
        {"MANUAL HUB ADD,hub1:", "ERROR: Invalid server address", 0, "", 0},
        {"MANUAL HUB ADD,hub1:abc", "ERROR: Invalid server address", 0, "", 0},
        {"MANUAL HUB ADD,hub1:0", "ERROR: Invalid server address", 0, "", 0},
        {"MANUAL HUB ADD,hub1:65536", "ERROR: Invalid server address", 0, "", 0},
        {"MANUAL HUB ADD," + wxString('h', 256), "ERROR: Invalid server address", 0, "", 0},
        {"MANUAL HUB ADD," + wxString('h', 255), "OK", EVT_ADD_MANUAL_HUB, wxString('h', 255), 17602},
        {"MANUAL HUB REMOVE,hub1:5000", "OK", EVT_REMOVE_MANUAL_HUB, "hub1", 5000},
        {"MANUAL HUB REMOVE,[fe80::1]:5000", "OK", EVT_REMOVE_MANUAL_HUB, "[fe80::1]", 5000},
        {"MANUAL HUB REMOVE,hub1:70000", "OK", EVT_REMOVE_MANUAL_HUB, "hub1", 70000},
        {"MANUAL HUB REMOVE," + farreach, "OK", EVT_REMOVE_FARREACH_HUB, farreach, 0},
        {"MANUAL HUB REMOVE,hub1:x", "ERROR: Invalid server address", 0, "", 0},
    };
    const std::vector<int> ids = {EVT_ADD_MANUAL_HUB, EVT_REMOVE_MANUAL_HUB, EVT_ADD_FARREACH_HUB,
                                  EVT_REMOVE_FARREACH_HUB};
    // Names are cut to 60 characters so the 255- and 256-character hosts stay readable in failure
    // messages.
    for (const Case& c : cases) {
        const std::string name = c.request.Left(60).ToStdString();
        BusRecorder bus(ids);
        EXPECT_EQ(run(server, c.request), c.answer) << name;
        dispatchPending();
        // Nothing may be posted at all for a refused request, not just nothing of the expected id.
        if (c.event == 0) {
            EXPECT_TRUE(bus.events.empty()) << name;
            continue;
        }
        // Exactly one event of the expected id is required, so an add never also posts a removal
        // or a Farreach event.
        ASSERT_EQ(bus.ids(), std::vector<int>{c.event}) << name;
        if (c.event == EVT_ADD_FARREACH_HUB || c.event == EVT_REMOVE_FARREACH_HUB) {
            EXPECT_EQ(bus.payloads<StringPayload>(c.event).at(0).string, c.host) << name;
            continue;
        }
        // Without a port the host takes 17602. Unbracketed "fe80::1" stays whole, not split at its
        // last colon. Add refuses port 0 and 65536 and hosts over 255 characters, while remove
        // accepts port 70000.
        HostPortPayload hub = bus.payloads<HostPortPayload>(c.event).at(0);
        EXPECT_EQ(hub.host, c.host) << name;
        EXPECT_EQ(hub.port, c.port) << name;
    }
}

TEST_F(LookupCommands, DeviceRenameNamesTheDeviceByItsAddressText)
{
    // The device's connection must be known to the application before an address text can name it.
    bindApplication({EVT_CONNECTION_STATE});
    connect(connection(1, "Hub1"));
    struct Case {
        wxString request;
        const char* answer;
        uint32_t address;
        wxString nickname;
    } cases[] = {
        {"DEVICE RENAME,hub1.5,Kitchen scale", "OK", 5, "Kitchen scale"},
        {"DEVICE RENAME,4294967301, spaced ", "OK", 5, " spaced"},  // the request is trimmed as a whole
        {"DEVICE RENAME,hub1.6", "OK", 6, ""},
        {"DEVICE RENAME,hub1.7," + wxString('n', 61) + L"\u00fc", "OK", 7, wxString('n', 61) + L"\u00fc"},
        {"DEVICE RENAME,hub1.7," + wxString('n', 62) + L"\u00fc", "ERROR: Nickname too long", 0, ""},
        {"DEVICE RENAME,HUB1.5,x", "ERROR: Invalid address", 0, ""},
        {"DEVICE RENAME,,x", "ERROR: Invalid address", 0, ""},
    };
    // "4294967301" is 2^32 + 5, read as connection 1 and address 5. The "hub1" prefix matches only
    // in the case it was connected with, so "HUB1.5" is refused. The nickname limit is 63 UTF-8
    // bytes: 61 + 2 for ü passes and 62 + 2 fails.
    for (const Case& c : cases) {
        const std::string name = c.request.Left(40).ToStdString();
        BusRecorder bus({EVT_RENAME_DEVICE});
        EXPECT_EQ(run(server, c.request), c.answer) << name;
        dispatchPending();
        auto sent = bus.payloads<AddressConnIdStringPayload>(EVT_RENAME_DEVICE);
        if (c.address == 0) {
            EXPECT_TRUE(sent.empty()) << name;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << name;
        EXPECT_EQ(sent[0].address, c.address) << name;
        // Every accepted case names a device on the one connection made above.
        EXPECT_EQ(sent[0].connectionId, 1) << name;
        EXPECT_EQ(sent[0].string, c.nickname) << name;
    }
}

} // namespace
