// The keys of a device's auto-use rule, and which of them a server's qualifier admits.

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "app/use/AutoUseRule.h"

namespace {

const AutoUseMatch kKinds[] = {AutoUseMatch::all, AutoUseMatch::server, AutoUseMatch::devicePort,
                               AutoUseMatch::device, AutoUseMatch::port};

std::vector<wxString> keys(const AutoUseRule& rule)
{
    std::vector<wxString> out;
    for (AutoUseMatch kind : kKinds) {
        EXPECT_EQ(rule.has(kind), !rule.key(kind).empty());
        out.push_back(rule.key(kind));
    }
    return out;
}

TEST(AutoUseRuleTest, KeysOfEachKind)
{
    struct Case {
        const char* name;
        AutoUseRule rule;
        std::vector<wxString> keys;  // all, server, device-port, device, port
    } cases[] = {
        {"device", AutoUseRule("Q", 0x1234, 0x1235, 7),
         {"/AutoShare/All", "/AutoShare/Q", "/AutoShare/Q.4660.4661.7", "/AutoShare/Q.4660.4661", "/AutoShare/Q.7"}},
        {"server only", AutoUseRule("Hub|eth0"), {"/AutoShare/All", "/AutoShare/Hub|eth0", "", "", ""}},
        // The server's own key would be the group itself; its device keys are well formed.
        {"empty qualifier", AutoUseRule("", 2, 1, 5),
         {"/AutoShare/All", "", "/AutoShare/.2.1.5", "/AutoShare/.2.1", "/AutoShare/.5"}},
        // Server text that would move the key into another group, or break the file's lines,
        // leaves the device only the rule for all devices.
        {"slash", AutoUseRule("../General", 2, 1, 5), {"/AutoShare/All", "", "", "", ""}},
        {"line end", AutoUseRule("Hub\n[General]", 2, 1, 5), {"/AutoShare/All", "", "", "", ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keys(c.rule), c.keys) << c.name;
    EXPECT_EQ(AutoUseRule("Q").deviceKeyPrefix(), "/AutoShare/Q.");
    EXPECT_EQ(AutoUseRule("a/b").deviceKeyPrefix(), "");
}

TEST(AutoUseRuleTest, TheWidestRuleThatIsOnIsInForce)
{
    const AutoUseRule rule("Q", 2, 1, 5);
    struct Case {
        std::vector<wxString> on;
        AutoUseMatch expected;
    } cases[] = {
        {{}, AutoUseMatch::notSet},
        {{"/AutoShare/Q.5", "/AutoShare/Q.2.1"}, AutoUseMatch::device},
        {{"/AutoShare/Q.5", "/AutoShare/Q.2.1.5", "/AutoShare/Q"}, AutoUseMatch::server},
        {{"/AutoShare/Q.5", "/AutoShare/All"}, AutoUseMatch::all},
        {{"/AutoShare/Q.1.2.5"}, AutoUseMatch::notSet},  // the two ids swapped name another device
    };
    for (const Case& c : cases) {
        std::vector<wxString> read;
        const AutoUseMatch match = rule.match([&](const wxString& key) {
            read.push_back(key);
            return std::find(c.on.begin(), c.on.end(), key) != c.on.end();
        });
        EXPECT_EQ(match, c.expected) << c.on.size();
        // Read widest first, and no further than the first that is on.
        EXPECT_EQ(read.back(), match == AutoUseMatch::notSet ? rule.key(AutoUseMatch::port) : rule.key(match));
        EXPECT_EQ(read.front(), "/AutoShare/All");
    }
}

} // namespace
