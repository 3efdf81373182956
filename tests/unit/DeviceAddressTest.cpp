// Device address texts, host texts and the printed form of a device address.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "DeviceUseFixture.h"
#include "InertServer.h"
#include "app/TextReaders.h"
#include "ipc/DeviceAddress.h"

namespace {

// Reads test texts as UTF-8, so non-ASCII bytes become the intended characters whatever the
// process locale.
wxString utf8(const char* text)
{
    return wxString::FromUTF8(text);
}

// A plain text is a single decimal number carrying both connection id and address. A qualified
// text is a host name, a dot, and then a decimal address.
struct SplitCase {
    const char* text;
    bool valid;
    bool plain;
    const char* qualifier;
    uint16_t connectionId;
    uint32_t address;
};

const SplitCase kSplitCases[] = {
    {"hub1.114", true, false, "hub1", 0, 114},
    {"nas.local.7", true, false, "nas.local", 0, 7},
    {".114", true, false, "", 0, 114},
    {"hub1.4294967295", true, false, "hub1", 0, 4294967295u},
    {"hub1.0007", true, false, "hub1", 0, 7},
    {"4294967298", true, true, "", 1, 2},
    {"00114", true, true, "", 0, 114},
    {"0", true, true, "", 0, 0},
    {"281474976710655", true, true, "", 65535, 4294967295u},
    // Beyond the 48 bits of connection id and address: the high bits would be dropped and
    // the text would name device 5 of connection 0.
    {"281474976710661", false, false, "", 0, 0},
    {"18446744073709551616", false, false, "", 0, 0},
    {"hub1.4294967296", false, false, "", 0, 0},
    {"hub1.abc", false, false, "", 0, 0},
    {"hub1.12x", false, false, "", 0, 0},
    {"hub1.", false, false, "", 0, 0},
    {"hub1.-1", false, false, "", 0, 0},
    {"hub1.+7", false, false, "", 0, 0},
    {"hub1. 7", false, false, "", 0, 0},
    {"", false, false, "", 0, 0},
    {"-1", false, false, "", 0, 0},
    {"+5", false, false, "", 0, 0},
    {" 114", false, false, "", 0, 0},
    {"114 ", false, false, "", 0, 0},
    {"hub1", false, false, "", 0, 0},
    {"hub1:", false, false, "", 0, 0},
    {"hub1:abc", false, false, "", 0, 0},
    {"\xef\xbc\x91\xef\xbc\x91", false, false, "", 0, 0}, // full-width digits
};

TEST(DeviceAddressText, SplitsOnlyWellFormedTexts)
{
    for (const SplitCase& c : kSplitCases) {
        DeviceAddressText parsed;
        // Non-zero beforehand, so the rows expecting address 0 prove that the split wrote it.
        parsed.address = 99;
        ASSERT_EQ(splitDeviceAddressText(utf8(c.text), parsed), c.valid) << c.text;
        if (!c.valid)
            continue;
        EXPECT_EQ(parsed.plain, c.plain) << c.text;
        EXPECT_EQ(parsed.qualifier, utf8(c.qualifier)) << c.text;
        EXPECT_EQ(parsed.connectionId, c.connectionId) << c.text;
        EXPECT_EQ(parsed.address, c.address) << c.text;
    }
}

TEST(DeviceAddressText, PrintedFormIsQualifiedOnlyWhenItComesBackUnchanged)
{
    std::string longName(256, 'h');
    // When the printed name could not lead back to this one connection, the form falls back to the
    // plain number. This happens for an empty or shared name, a line end, tab or comma, or a name
    // over 255 bytes; 8589934599 is 2×4294967296 + 7, connection 2, address 7.
    struct Case {
        wxString hostname;
        bool shared;
        uint16_t connectionId;
        uint32_t address;
        const char* printed;
    } cases[] = {
        {"nas1", false, 1, 114, "nas1.114"},
        {"nas.local", false, 2, 7, "nas.local.7"},
        {utf8("z\xc3\xbcrich"), false, 3, 5, "z\xc3\xbcrich.5"},
        {wxString(longName.substr(1)), false, 1, 9, nullptr},
        {"", false, 1, 114, "4294967410"},
        {"", false, 65535, 4294967295u, "281474976710655"},
        {"twin", true, 2, 7, "8589934599"},
        {"hub\nfake", false, 2, 7, "8589934599"},
        {"hub\t", false, 2, 7, "8589934599"},
        {"a,b", false, 2, 7, "8589934599"},
        {wxString(longName), false, 2, 7, "8589934599"},
        // 128 two-byte characters are 256 bytes.
        {wxString(wxUniChar(0xFC), 128), false, 2, 7, "8589934599"},
    };
    for (const Case& c : cases) {
        // A null printed form means the host name followed by .9, so the 255-character name needs
        // no literal; 256 characters is one too many.
        wxString expected = c.printed ? utf8(c.printed) : c.hostname + ".9";
        EXPECT_EQ(formatDeviceAddress(c.hostname, c.shared, c.connectionId, c.address), expected)
            << c.hostname.utf8_str().data();
    }
}

TEST(DeviceAddressText, FarreachAddresses)
{
    // Counts as farreach: two runs of 10 to 14 characters joined by a single hyphen. A run of 9 or
    // 15, a double hyphen, one unbroken run, or a dot or colon at the end of the second run does
    // not count.
    struct Case {
        std::string text;
        bool farreach;
    } cases[] = {
        {std::string(10, 'a') + "-" + std::string(10, 'b'), true},
        {std::string(14, 'a') + "-" + std::string(14, 'b'), true},
        {std::string(9, 'a') + "-" + std::string(10, 'b'), false},
        {std::string(15, 'a') + "-" + std::string(14, 'b'), false},
        {std::string(10, 'a') + "--" + std::string(10, 'b'), false},
        {std::string(21, 'a'), false},
        {std::string(10, 'a') + "-" + std::string(9, 'b') + ".", false},
        {std::string(10, 'a') + "-" + std::string(9, 'b') + ":", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isFarreachAddress(c.text), c.farreach) << c.text;
}

TEST(DeviceAddressText, HostTexts)
{
    // An optional :port follows the host and is read as a decimal int, with 17602 when none is
    // given. Outer blanks are trimmed, and a bare IPv6 text or a bracket not followed by a colon
    // is kept whole. Text after the port's digits is ignored, a blank before them is allowed, and
    // ports outside int range are refused.
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        int port;
    } cases[] = {
        {"hub1", true, "hub1", 17602},
        {" hub1:5000 ", true, "hub1", 5000},
        {"fe80::1", true, "fe80::1", 17602},
        {"[fe80::1]", true, "[fe80::1]", 17602},
        {"[fe80::1]:5000", true, "[fe80::1]", 5000},
        {"[fe80::1]x", true, "[fe80::1]x", 17602},
        {"", true, "", 17602},
        {":5000", true, "", 5000},
        {"hub1:80x", true, "hub1", 80},
        {"hub1: 80", true, "hub1", 80},
        {"hub1:-1", true, "hub1", -1},
        {"hub1:2147483647", true, "hub1", 2147483647},
        // No port to be read: refused, so no caller posts a port nobody chose.
        {"hub1:", false, "", 0},
        {"hub1:abc", false, "", 0},
        {"hub1:-", false, "", 0},
        {"[fe80::1]:", false, "", 0},
        {"hub1:2147483648", false, "", 0},
        {"hub1:-2147483649", false, "", 0},
        {"hub1:99999999999999999999", false, "", 0},
    };
    for (const auto& c : cases) {
        wxString host = "unchanged";
        int port = -7;
        // A refused text must leave both outputs as they were, which is checked against the preset
        // unchanged and -7.
        ASSERT_EQ(parseHostPort(c.text, host, port), c.valid) << c.text;
        EXPECT_EQ(host, c.valid ? c.host : "unchanged") << c.text;
        EXPECT_EQ(port, c.valid ? c.port : -7) << c.text;
    }
}

class QualifiedAddress : public DeviceUseFixture {
protected:
    void SetUp() override
    {
        DeviceUseFixture::SetUp();
        bindApplication({EVT_CONNECTION_STATE});
        // Connections 1 to 8 get these names in order: 3 has an empty name, 4 and 5 share twin,
        // and 7 and 8 hold a line end and a comma.
        const wxString hostnames[] = {"hub1", "nas.local", "", "twin", "twin", utf8("z\xc3\xbcrich"), "line\nbreak", "a,b"};
        uint16_t id = 1;
        for (const wxString& hostname : hostnames) {
            ConnectionEvent c = connection(id++, "server");
            c.hostname = hostname;
            connect(c);
        }
    }

    // The printed form as every report decides it: the host name shared or not.
    wxString printed(uint16_t connectionId, uint32_t address)
    {
        LocalApplication& a = app();
        auto records = a.connections.lock();
        std::map<wxString, int> uses;
        // uses counts each host name over all connections; only twin reaches 2 here, so
        // connections 4 and 5 come out as plain numbers.
        for (const auto& entry : records.all())
            ++uses[entry.second->connection->hostname];
        const wxString& hostname = records.find(connectionId)->connection->hostname;
        return formatDeviceAddress(hostname, uses[hostname] > 1, connectionId, address);
    }

    // parseQualifiedAddress is called on this server, which resolves host names against the
    // fixture's connections.
    InertServer server{false, &app()};
};

TEST_F(QualifiedAddress, ResolvesTheHostNameOfExactlyOneConnection)
{
    // A qualified text must match one connection's host name exactly, with case and blanks as they
    // are; .9 names connection 3, whose name is empty. 429496729600 is 100×4294967296, so
    // connection 100 and address 0, although no connection 100 exists.
    struct Case {
        const char* text;
        bool valid;
        uint16_t connectionId;
        uint32_t address;
    } cases[] = {
        {"hub1.114", true, 1, 114},
        {"nas.local.7", true, 2, 7},
        {".9", true, 3, 9},
        {"z\xc3\xbcrich.5", true, 6, 5},
        {"4294967298", true, 1, 2},
        // A plain number is not checked against the connections.
        {"429496729600", true, 100, 0},
        {"HUB1.114", false, 0, 0},
        {"hub1 .114", false, 0, 0},
        {" hub1.114", false, 0, 0},
        {"nowhere.1", false, 0, 0},
        // Two servers report "twin": naming either would be chance.
        {"twin.1", false, 0, 0},
        {"hub1.abc", false, 0, 0},
        {"281474976710661", false, 0, 0},
    };
    for (const auto& c : cases) {
        uint32_t address = 0;
        uint16_t connectionId = 0;
        ASSERT_EQ(server.parseQualifiedAddress(utf8(c.text), address, connectionId), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(connectionId, c.connectionId) << c.text;
            EXPECT_EQ(address, c.address) << c.text;
        }
    }
}

TEST_F(QualifiedAddress, EveryPrintedAddressNamesItsOwnDevice)
{
    // Each connection, whether its name is shared, empty, or holds a line end or comma, is checked
    // with the smallest, a middle and the largest address; each text must read back as the same
    // pair.
    for (uint16_t id = 1; id <= 8; ++id) {
        for (uint32_t address : {0u, 114u, 4294967295u}) {
            wxString text = printed(id, address);
            uint32_t parsedAddress = 0;
            uint16_t parsedId = 0;
            ASSERT_TRUE(server.parseQualifiedAddress(text, parsedAddress, parsedId)) << text.utf8_str().data();
            EXPECT_EQ(parsedId, id) << text.utf8_str().data();
            EXPECT_EQ(parsedAddress, address) << text.utf8_str().data();
        }
    }
}

} // namespace
