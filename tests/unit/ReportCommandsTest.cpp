// LIST, DEVICE INFO, SERVER INFO, GET CLIENT STATE and HELP through the command dispatcher, on
// connection records kept by the application's own handlers and rules in its configuration.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceUseFixture.h"
#include "InertServer.h"

namespace {

// The answer's UTF-8 bytes, so expected answers compare as plain byte strings.
std::string bytes(const wxString& text)
{
    return std::string(text.utf8_str().data(), text.utf8_str().length());
}

// Splits at each '\n'. The text after the last newline forms one more line, which is empty when
// the text ends with a newline, so "a\nb\n" gives "a", "b" and "".
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    return lines;
}

// The text between the first open after from and the close after it.
std::string between(const std::string& text, const std::string& open, const std::string& close, size_t from = 0)
{
    // Empty when open is not found. When close is not found, find returns npos and substr runs to
    // the end of the text.
    size_t start = text.find(open, from);
    if (start == std::string::npos)
        return std::string();
    start += open.size();
    return text.substr(start, text.find(close, start) - start);
}

class ReportCommands : public DeviceUseFixture {
protected:
    void SetUp() override
    {
        DeviceUseFixture::SetUp();
        // Binds the application's handlers for connection-state and device-state events, so
        // connect and announce in the tests fill the records that the commands then read.
        bindApplication({EVT_CONNECTION_STATE, EVT_DEVICE_STATE});
    }

    // Sends one command to the server and returns its answer as UTF-8 bytes.
    std::string request(const wxString& text) { return bytes(ask(server, text)); }

    // The device lines of a LIST answer.
    std::vector<std::string> deviceLines()
    {
        std::vector<std::string> lines;
        // Device lines start with two spaces, as "  *--> " or "   --> ". Server lines and the
        // lines after them do not.
        for (const std::string& line : linesOf(request("LIST")))
            if (line.compare(0, 2, "  ") == 0)
                lines.push_back(line);
        return lines;
    }

    InertServer server{false, &app()};
};

TEST_F(ReportCommands, ListMarksWhatAnAutoUseRuleMatches)
{
    connect(connection(1, "Alpha"));
    connect(connection(2, "Beta"));
    announce(device(1, 7));
    DeviceEvent own = device(2, 8, 0x03, 1);
    own.clientId = "me";
    announce(own);
    DeviceEvent foreign = device(2, 9, 0x03, 2, 0x1234, 0x5678);
    foreign.clientId = "bob";
    announce(foreign);
    setConfig("/AutoShare/Alpha", "1");
    // Product id before vendor id.
    setConfig("/AutoShare/Beta.22136.4660", "1");
    // A rule set to "0" leaves device 8 unstarred until Auto-Use All is turned on.
    setConfig("/AutoShare/Beta.8", "0");
    std::string list = request("LIST");
    EXPECT_NE(list.find("Alpha (alpha:17602) *\n"
                        "  *--> Widget 7 (alpha.7) \n"
                        "Beta (beta:17602) \n"
                        "   --> Widget 8 (beta.8) (In-use by you)\n"
                        "  *--> Widget 9 (beta.9) (In-use by:bob at ::)\n"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("Auto-Use All currently off\n"), std::string::npos) << list;

    // With Auto-Use All on, device 8 gets its star, but Beta's server line still has none because
    // no rule names that server.
    setConfig("/AutoShare/All", "1");
    list = request("LIST");
    EXPECT_NE(list.find("Beta (beta:17602) \n"
                        "  *--> Widget 8 (beta.8) (In-use by you)\n"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("Auto-Use All currently on\n"), std::string::npos) << list;
    // The answer ends with the service line and no newline; that line is 33 characters long.
    EXPECT_EQ(list.substr(list.size() - 33), "Portvane not running as a service");
}

TEST_F(ReportCommands, RuleNamesAsTheConfigurationFileComparesThem)
{
    connect(connection(1, "Alpha"));
    connect(connection(2, "a/b"));
    announce(device(1, 7));
    announce(device(2, 7));
    // Entry names of the configuration file are compared without regard to case.
    setConfig("/AutoShare/ALPHA.7", "1");
    // The group "a" with the entry "b": not a rule of the server named "a/b".
    setConfig("/AutoShare/a/b", "1");
    std::string list = request("LIST");
    // The upper-case rule stars Alpha's device, while a/b's stays unstarred. a/b's addresses carry
    // its host name as given, slash included.
    EXPECT_NE(list.find("Alpha (alpha:17602) \n"
                        "  *--> Widget 7 (alpha.7) \n"
                        "a/b (a/b:17602) \n"
                        "   --> Widget 7 (a/b.7) \n"),
              std::string::npos)
        << list;
}

TEST_F(ReportCommands, ServersAreListedInTheOrderOfTheirConnectionIds)
{
    // The connections arrive out of id order.
    for (uint16_t id : {9, 3, 12, 1, 5})
        connect(connection(id, wxString::Format("S%u", unsigned(id))));
    std::string list = request("LIST");
    std::vector<std::string> servers;
    for (const std::string& line : linesOf(list))
        if (line.compare(0, 1, "S") == 0)
            servers.push_back(line.substr(0, line.find(' ')));
    // Ids are compared as numbers, so S12 comes after S9; comparing the names as text would put
    // S12 before S3.
    EXPECT_EQ(servers, (std::vector<std::string>{"S1", "S3", "S5", "S9", "S12"})) << list;
}

// Of servers that share a name, every command that names one by its name takes the one with
// the lowest connection id, and commands that walk every server go in connection-id order,
// whatever order the connections came in.
TEST_F(ReportCommands, CommandsWalkServersInConnectionIdOrder)
{
    app().qualifyByName = false;  // rules keyed by serial, so they tell the twins apart
    // Binds the handlers behind AUTO USE HUB and STOP USING ALL. The recorder collects every stop
    // request the application publishes on the bus.
    bindApplication({EVT_AUTO_USE_HUB_REQUEST, EVT_TOGGLE_AUTO_USE_HUB, EVT_STOP_USING_ALL});
    BusRecorder bus{EVT_PERFORM_STOP_USING_DEVICE};
    for (uint16_t id : {9, 3, 12, 5, 1, 7}) {
        // Ids divisible by 3 (9, 3 and 12) are named Twin and the others (5, 1 and 7) Other. Each
        // connection gets its own serial and one device.
        ConnectionEvent c = connection(id, id % 3 == 0 ? "Twin" : "Other");
        c.serverSerial = wxString::Format("SER-%u", unsigned(id));
        c.connectedTime = 1;
        connect(c);
        announce(device(id, 100 + id));
    }
    // Of the three Twins, id 3 is chosen although 9 connected first.
    EXPECT_NE(request("SERVER INFO,Twin").find("CONNECTION ID: 3\n"), std::string::npos);
    EXPECT_EQ(request("AUTO USE HUB,Twin"), "OK");
    // The hub rule is stored under connection 3's serial only. config gives "<missing>" for an
    // entry that is absent.
    EXPECT_EQ(config("/AutoShare/SER-3"), "1");
    EXPECT_EQ(config("/AutoShare/SER-9"), "<missing>");
    EXPECT_EQ(config("/AutoShare/SER-12"), "<missing>");
    // Likewise the Other chosen is id 1, though 5 connected earlier.
    EXPECT_NE(request("SERVER INFO,Other").find("CONNECTION ID: 1\n"), std::string::npos);

    EXPECT_EQ(request("STOP USING ALL"), "OK");
    std::vector<uint16_t> order;
    for (const QualifiedAddressPayload& p : bus.payloads<QualifiedAddressPayload>(EVT_PERFORM_STOP_USING_DEVICE))
        order.push_back(p.connectionId);
    // One stop request per device, in connection-id order rather than the order the connections
    // came in.
    EXPECT_EQ(order, (std::vector<uint16_t>{1, 3, 5, 7, 9, 12}));
}

TEST_F(ReportCommands, EveryListedAddressNamesItsDevice)
{
    // Five kinds of server: Plain has no host name, Named has its own, TwinA and TwinB share one,
    // and Odd's host name holds a newline.
    ConnectionEvent plain = connection(1, "Plain");
    plain.hostname = "";
    connect(plain);
    connect(connection(2, "Named"));
    ConnectionEvent twinA = connection(3, "TwinA");
    twinA.hostname = "twin";
    connect(twinA);
    ConnectionEvent twinB = connection(4, "TwinB");
    twinB.hostname = "twin";
    connect(twinB);
    ConnectionEvent odd = connection(5, "Odd");
    odd.hostname = "odd\nname";
    connect(odd);
    for (uint16_t id = 1; id <= 5; ++id) {
        announce(device(id, 114));
        // 4294967295 is the largest 32-bit device address.
        announce(device(id, 4294967295u));
    }
    std::vector<std::string> lines = deviceLines();
    // Five servers with two devices each.
    ASSERT_EQ(lines.size(), 10u);
    std::vector<std::string> seen;
    for (const std::string& line : lines) {
        std::string address = between(line, " (", ")");
        seen.push_back(address);
        // Each address shown by LIST must work as a DEVICE INFO argument and lead to the device
        // named on the same line.
        std::string info = request("DEVICE INFO," + wxString::FromUTF8(address.c_str()));
        EXPECT_EQ(info.substr(0, info.find('\n')), "ADDRESS: " + address) << line;
        // The product is the text of the list line from "Widget" up to " (".
        EXPECT_NE(info.find("PRODUCT: " + line.substr(line.find("Widget"), line.find(" (") - line.find("Widget"))),
                  std::string::npos)
            << line << "\n" << info;
    }
    // Only Named lists host-name addresses; the others are numbers equal to connection id · 2^32 +
    // device address. Connection 1 with device 114 gives 4294967296 + 114 = 4294967410. Connection
    // 3 with device 4294967295 gives 12884901888 + 4294967295 = 17179869183.
    EXPECT_EQ(seen, (std::vector<std::string>{"4294967410", "8589934591", "named.114", "named.4294967295",
                                              "12884902002", "17179869183", "17179869298", "21474836479",
                                              "21474836594", "25769803775"}));
}

TEST_F(ReportCommands, DeviceInfoAnswers)
{
    connect(connection(1, "Alpha"));
    DeviceEvent d = device(1, 7);
    d.vendor = "Acme";
    d.nickname = "Scanner";
    announce(d);
    // The command word is accepted in lower case.
    EXPECT_EQ(request("device info,alpha.7"), "ADDRESS: alpha.7\n"
                                              "VENDOR: Acme\n"
                                              "VENDOR ID: 0x046d\n"
                                              "PRODUCT: Widget 7\n"
                                              "PRODUCT ID: 0xc52b\n"
                                              "NICKNAME: Scanner\n"
                                              "IN USE BY: NO ONE\n");
    // The numeric form 4294967303 is 1·2^32 + 7, so it names the same device as alpha.7.
    EXPECT_EQ(request("DEVICE INFO,4294967303"), request("DEVICE INFO,alpha.7"));
    // All of these are invalid: no argument, a non-numeric device part, the host name in other
    // case, a leading space, a negative number, and 281474976710663. That last one is 2^48 + 7,
    // whose connection part, 65536, does not fit 16 bits.
    for (const char* bad : {"DEVICE INFO", "DEVICE INFO,alpha.x", "DEVICE INFO,ALPHA.7", "DEVICE INFO, alpha.7",
                            "DEVICE INFO,-1", "DEVICE INFO,281474976710663"})
        EXPECT_EQ(request(bad), "ERROR: invalid address") << bad;
    // A well-formed address with no device behind it gets an empty answer. 8589934599 is 2·2^32 +
    // 7, on connection 2, which does not exist here.
    EXPECT_EQ(request("DEVICE INFO,alpha.8"), "");
    EXPECT_EQ(request("DEVICE INFO,8589934599"), "");
}

TEST_F(ReportCommands, ServerInfoFindsTheServerByItsExactName)
{
    ConnectionEvent c = connection(4, "hub1");
    c.serverMajor = 3;
    c.interfaceName = "eth0";
    connect(c);
    // Spaces around the name are trimmed away.
    std::string info = request("SERVER INFO, hub1 ");
    // Only the text before CONNECTED FOR is compared, since the elapsed time varies.
    EXPECT_EQ(info.substr(0, info.find("CONNECTED FOR")), "NAME: hub1\n"
                                                          "VERSION: 3.0.0\n"
                                                          "STATE: Logged in\n"
                                                          "ADDRESS: 127.0.0.1 ()\n"
                                                          "PORT: 17602\n");
    EXPECT_NE(info.find("\nCONNECTION ID: 4\nINTERFACE: eth0\n"), std::string::npos) << info;
    // The name must match case and all, and without a name the answer is empty.
    EXPECT_EQ(request("SERVER INFO,HUB1"), "");
    EXPECT_EQ(request("SERVER INFO"), "");
}

TEST_F(ReportCommands, ClientStateCarriesRulesAndPortNames)
{
    connect(connection(1, "Alpha"));
    announce(device(1, 7));
    announce(device(1, 8));
    announce(device(1, 9));
    {
        auto records = app().connections.lock();
        // Puts a port name straight into Alpha's record for device 8. The braces end records
        // before the command reads the connections.
        records.find(1)->comPortNames[8] = "ttyUSB0";
    }
    // 50475 and 1133 are 0xc52b and 0x046d, the product and vendor ids DEVICE INFO showed for
    // these devices. So this rule matches device 7 by ids and address and reports devicePort,
    // while Alpha.9 is a port rule that makes device 9 report port.
    setConfig("/AutoShare/Alpha.50475.1133.7", "1");
    setConfig("/AutoShare/Alpha.9", "1");
    std::string xml = request("GET CLIENT STATE");
    std::vector<std::string> tails;
    // For each device line, collects its address, its port name if it has one, and its autoUse
    // value.
    for (const std::string& line : linesOf(xml)) {
        if (line.find("<device ") == std::string::npos)
            continue;
        std::string tail = between(line, " address=\"", "\"");
        if (line.find("comPortName=") != std::string::npos)
            tail += " comPortName=\"" + between(line, "comPortName=\"", "\"") + "\"";
        tails.push_back(tail + " " + between(line, "autoUse=\"", "\""));
    }
    EXPECT_EQ(tails, (std::vector<std::string>{"7 devicePort", "8 comPortName=\"ttyUSB0\" not-set", "9 port"})) << xml;

    setConfig("/AutoShare/Alpha", "1");
    xml = request("GET CLIENT STATE");
    // Eight lines: state, server and connection, three devices, then the two closing tags.
    EXPECT_EQ(std::count(xml.begin(), xml.end(), '\n'), 8);
    size_t servers = 0;
    for (size_t at = 0; (at = xml.find("autoUse=\"server\"", at)) != std::string::npos; ++at)
        ++servers;
    // Once the server rule is on, all three devices report server in place of devicePort, port or
    // not-set.
    EXPECT_EQ(servers, 3u) << xml;
}

TEST_F(ReportCommands, HelpShowsWhatTheSwitchCommandsWouldDo)
{
    std::string help = request("HELP");
    // With both switches off, the help offers to turn them on.
    EXPECT_NE(help.find("Turn auto-use all devices on:\n"), std::string::npos);
    EXPECT_NE(help.find("Turn auto-find on:\n"), std::string::npos);
    setConfig("/AutoShare/All", "1");
    setConfig("/General/ReverseLookup", "1");
    // A lower-case help gets an answer too.
    help = request("help");
    EXPECT_NE(help.find("Turn auto-use all devices off:\n"), std::string::npos);
    EXPECT_NE(help.find("Turn reverse lookup off:\n"), std::string::npos);
    // The SSL reverse switch was left off, so it is still offered as on.
    EXPECT_NE(help.find("Turn reverse SSL lookup on:\n"), std::string::npos);
}

} // namespace
