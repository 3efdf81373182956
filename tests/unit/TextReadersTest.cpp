// The small text readers that the control interface, the application and the lookup services
// share.

#include <string>

#include <gtest/gtest.h>

#include "app/TextReaders.h"

namespace {

// Out-of-range numbers saturate instead of wrapping, so "99999999999" reads as 2147483647, while a
// space between sign and digits leaves no number at all.
TEST(TextReaders, AtoiNumbersFollowTheCLibraryRulesWithoutOverflow)
{
    struct Case {
        const char* text;
        int number;
    } cases[] = {
        {"12", 12},          {"12abc", 12},       {"  -5", -5},    {"+7", 7},        {"abc", 0},
        {"", 0},             {"- 5", 0},          {"2147483647", 2147483647},       {"99999999999", 2147483647},
        {"-2147483648", -2147483647 - 1},         {"-99999999999", -2147483647 - 1}, {"65537", 65537},
        {"1\xC3\xA9", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(atoiNumber(wxString::FromUTF8(c.text)), c.number) << c.text;
}

// Text and bytes are read by one rule: the payload XML reader sees bytes, the commands text.
TEST(TextReaders, TextAndBytesReadTheSameLeadingNumber)
{
    for (const char* text : {"", "  \t\n\v\f\r42", "-0", "+", "-x", "0012ab", " - 1", "18446744073709551616",
                             "-99999999999999999999999", "\xC2\xA0" "5", "7\xC3\xA9"}) {
        // Each text is read once as wide text and once as its raw UTF-8 bytes, and all four fields
        // must match, so a non-ASCII character stops both readers at the same place.
        const LeadingNumber wide = LeadingNumber::of(wxString::FromUTF8(text));
        const LeadingNumber bytes = LeadingNumber::of(text);
        EXPECT_EQ(wide.negative, bytes.negative) << text;
        EXPECT_EQ(wide.digits, bytes.digits) << text;
        EXPECT_EQ(wide.magnitude, bytes.magnitude) << text;
        EXPECT_EQ(wide.lowBits, bytes.lowBits) << text;
    }
    // 2^64 + 16 keeps its low bits; its magnitude stops at the cap.
    const LeadingNumber huge = LeadingNumber::of("18446744073709551632");
    EXPECT_EQ(huge.lowBits, 16u);
    EXPECT_EQ(huge.magnitude, LeadingNumber::kCap);
    // A no-break space is not skipped as leading whitespace, so the 5 after it is never reached.
    EXPECT_EQ(LeadingNumber::of("\xC2\xA0" "5").digits, 0u);
}

// Unlike atoiNumber, leadingInt refuses a value one past either end of the int range rather than
// clamping it.
TEST(TextReaders, IntsOutsideTheRangeOrWithoutDigitsAreRefused)
{
    struct Case {
        const char* text;
        bool read;
        int value;
    } cases[] = {
        {" +80x", true, 80},     {"-1", true, -1},          {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},             {"2147483648", false, 7},
        {"-2147483649", false, 7}, {"abc", false, 7},       {"", false, 7},
    };
    for (const Case& c : cases) {
        // The 7 is a sentinel: a refused read must leave the caller's value untouched.
        int value = 7;
        EXPECT_EQ(leadingInt(c.text, value), c.read) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(TextReaders, HostTextsAreCutAtTheirLastColon)
{
    struct Case {
        const char* text;
        bool cut;
        const char* host;
        const char* port;
    } cases[] = {
        {"hub1:17602", true, "hub1", "17602"},
        {"[fe80::1]:5000", true, "[fe80::1]", "5000"},
        {"fe80::1:17602", true, "fe80::1", "17602"},
        {"hub1:", true, "hub1", ""},
        {":5", true, "", "5"},
        {"hub1", false, "", "hub1"},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        // Both outputs start as "before" so each case shows they are always overwritten; with no
        // colon the whole text lands in port and host is emptied.
        wxString host = "before", port = "before";
        // Only the last colon counts, so a bare IPv6 text such as fe80::1:17602 gives its final
        // group to the port.
        EXPECT_EQ(splitAtLastColon(c.text, host, port), c.cut) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

} // namespace
