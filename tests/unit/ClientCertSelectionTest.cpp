// Which client certificate a server gets from the "/General/SSLClientCert" setting.

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "app/RateLimitedLog.h"
#include "net/ClientCertSelection.h"

namespace {

// Each case gives the setting, the server's host and port, and the path that must come back; an
// empty expectation means no certificate is chosen. The setting is a comma-separated list where
// "host:port|path" names one server's certificate and a bare path serves every other server.
TEST(ClientCertSelection, EntryForTheServerElseTheFirstBarePath)
{
    struct Case {
        const char* name;
        const char* setting;
        const char* host;
        int port;
        const char* expected;
    };
    const Case cases[] = {
        {"own entry", "hostA:17601|/etc/a.pem,/etc/default.pem", "HOSTA", 17601, "/etc/a.pem"},
        {"own entry, path case kept", "HostA:17601|/Etc/A.pem", "hosta", 17601, "/Etc/A.pem"},
        {"other port", "hostA:17601|/etc/a.pem,/etc/default.pem", "hostA", 17602, "/etc/default.pem"},
        {"other server", "hostA:17601|/etc/a.pem,/etc/default.pem", "hostB", 17601, "/etc/default.pem"},
        {"entry must start the text or follow a comma", "xhostA:17601|/etc/x.pem,/etc/default.pem", "hostA", 17601,
         "/etc/default.pem"},
        {"later entry", "/etc/default.pem,xhostA:17601|/etc/x.pem,hostA:17601|/etc/a.pem", "hostA", 17601,
         "/etc/a.pem"},
        {"bare path first in list", "/etc/default.pem,hostA:17601|/etc/a.pem", "hostB", 1, "/etc/default.pem"},
        {"no bare path", "hostA:17601|/etc/a.pem", "hostB", 17601, ""},
        {"empty entries name nothing", ",,hostA:1|/a.pem,", "hostB", 1, ""},
        {"IPv6 host", "[::1]:17601|/etc/v6.pem,/etc/default.pem", "[::1]", 17601, "/etc/v6.pem"},
    };
    // Each case gets a fresh log capture and limiter, so no lines or limiter state from an earlier
    // case carry into this one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        RateLimitedLog limiter;
        EXPECT_EQ(selectAppropriateSSLClientCert(c.setting, c.host, c.port, limiter), c.expected);
        // A found path is logged once as "Using ClientSSLCert at <path>"; an empty result logs
        // nothing. For example, in "own entry" the host "HOSTA" matches "hostA:17601" despite the
        // letter case, so "/etc/a.pem" is returned and logged.
        const std::vector<std::string> expectedLog =
            *c.expected ? std::vector<std::string>{std::string("Using ClientSSLCert at ") + c.expected}
                        : std::vector<std::string>{};
        EXPECT_EQ(log.texts(), expectedLog);
    }
}

}  // namespace
