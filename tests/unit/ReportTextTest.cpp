// What every report does with server texts and with the facts about a device's user.

#include <cstring>

#include <gtest/gtest.h>

#include "app/payloads/DeviceEvent.h"
#include "ipc/ReportText.h"

namespace {

TEST(ReportText, ReplacesEverythingThatIsNotPlainText)
{
    // U+FFFD, the character that every disallowed one becomes.
    const wxString r(wxUniChar(0xFFFD));
    struct Case {
        wxString text;
        wxString shown;
    } cases[] = {
        {"Scanner 3000", "Scanner 3000"},
        {wxString::FromUTF8("Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x96\xa8"), wxString::FromUTF8("Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x96\xa8")},
        {"a\nb", "a" + r + "b"},
        {"a\r\nb", "a" + r + r + "b"},
        {"tab\there", "tab" + r + "here"},
        {wxString("nul") + wxUniChar(0) + "x", "nul" + r + "x"},
        {wxString("del") + wxUniChar(0x7F), "del" + r},
        {wxString("c1") + wxUniChar(0x85) + wxUniChar(0x9F), "c1" + r + r},
        {wxString("ls") + wxUniChar(0x2028) + wxUniChar(0x2029), "ls" + r + r},
        {wxString("nc") + wxUniChar(0xFFFE) + wxUniChar(0xFFFF), "nc" + r + r},
        {wxString(wxUniChar(0xA0)) + "<&>\"'", wxString(wxUniChar(0xA0)) + "<&>\"'"},
    };
    // Each disallowed character becomes one U+FFFD, so "\r\n" turns into two. Non-ASCII UTF-8
    // text, the no-break space and the markup characters pass unchanged.
    for (const Case& c : cases) {
        EXPECT_EQ(reportText(c.text), c.shown) << c.text.utf8_str().data();
        // isReportSafe is true exactly when reportText would change nothing.
        EXPECT_EQ(isReportSafe(c.text), c.text == c.shown) << c.text.utf8_str().data();
    }
}

// Builds a device used by clientId. The device's own connection UUID is all 0x11; the bound one
// matches it when here is true and is all 0x22 when it is false.
DeviceEvent usedDevice(const char* clientId, bool here, bool hidden)
{
    DeviceEvent d;
    d.clientId = clientId;
    d.connectionUUID.fill(0x11);
    d.boundConnectionUUID.fill(here ? 0x11 : 0x22);
    d.hideClientInfo = hidden;
    return d;
}

TEST(ReportText, WhoUsesADevice)
{
    // An empty clientId means nobody uses the device, whatever the hiding flag or UUIDs say.
    EXPECT_EQ(deviceUserOf(usedDevice("", true, false)), DeviceUser::nobody);
    EXPECT_EQ(deviceUserOf(usedDevice("", false, true)), DeviceUser::nobody);
    // When the UUIDs match, this client's use counts as its own even when hidden.
    EXPECT_EQ(deviceUserOf(usedDevice("me", true, true)), DeviceUser::thisClient);
    EXPECT_EQ(deviceUserOf(usedDevice("bob", false, true)), DeviceUser::hidden);
    EXPECT_EQ(deviceUserOf(usedDevice("bob", false, false)), DeviceUser::otherClient);
    // Only the last of the 16 bytes differs, so every byte is compared.
    DeviceEvent oneByteApart = usedDevice("bob", true, false);
    oneByteApart.boundConnectionUUID[15] = 0x12;
    EXPECT_EQ(deviceUserOf(oneByteApart), DeviceUser::otherClient);
}

TEST(ReportText, AddressOfTheUsingClient)
{
    DeviceEvent d;
    const unsigned char v4[4] = {192, 168, 1, 20};
    // memcpy keeps the bytes in the order given, so the address prints as 192.168.1.20.
    std::memcpy(&d.boundConnectionIp, v4, 4);
    d.boundConnectionIp6[15] = 1;
    // A nonzero IPv4 address is shown in place of the IPv6 one.
    EXPECT_EQ(boundClientAddress(d), "192.168.1.20");
    d.boundConnectionIp = 0;
    EXPECT_EQ(boundClientAddress(d), "::1");
    d.boundConnectionIp6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
    // Runs of zero groups collapse to "::" and leading zeros in a group are dropped.
    EXPECT_EQ(boundClientAddress(d), "fe80::211:22ff:fe33:4455");
    d.boundConnectionIp6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
    // An IPv4-mapped address keeps its dotted tail.
    EXPECT_EQ(boundClientAddress(d), "::ffff:10.0.0.1");
    d.boundConnectionIp6 = {};
    EXPECT_EQ(boundClientAddress(d), "::");
}

} // namespace
