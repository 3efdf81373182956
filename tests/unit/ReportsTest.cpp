// The report texts byte for byte, built from snapshots made by hand.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ipc/Reports.h"

namespace {

// Converts in both directions as UTF-8, so tests can write expected answers as byte strings,
// including the replacement character's bytes.
wxString utf8(const std::string& text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

std::string bytes(const wxString& text)
{
    return std::string(text.utf8_str().data(), text.utf8_str().length());
}

// A logged-in server snapshot, since state 3 prints as "Logged in", with the fields the reports
// read.
ServerSnapshot server(uint16_t id, const char* name, const char* hostname, const char* host, int port)
{
    ServerSnapshot s;
    s.connection.connectionId = id;
    s.connection.serverName = utf8(name);
    s.connection.hostname = utf8(hostname);
    s.connection.host = host;
    s.connection.port = port;
    s.connection.state = 3;
    return s;
}

// Who uses a device built by device().
enum class User { nobody, here, other, hidden };

// A free device has state 0x01. A used one has state 0x03 and clientId "me" for here or "bob"
// otherwise. Its bound UUID matches the device's connection UUID only for here, and its bound IPv4
// is 192.168.1.20. hidden also sets hideClientInfo.
DeviceSnapshot device(uint16_t connectionId, uint32_t address, const char* product, User user = User::nobody,
                      AutoUseMatch autoUse = AutoUseMatch::notSet)
{
    DeviceSnapshot entry;
    DeviceEvent& d = entry.device;
    d.connectionId = connectionId;
    d.address = address;
    d.product = utf8(product);
    d.state = 0x01;
    d.connectionUUID.fill(0x11);
    if (user != User::nobody) {
        d.state = 0x03;
        d.clientId = user == User::here ? "me" : "bob";
        d.boundConnectionUUID.fill(user == User::here ? 0x11 : 0x22);
        d.hideClientInfo = user == User::hidden;
        const unsigned char v4[4] = {192, 168, 1, 20};
        std::memcpy(&d.boundConnectionIp, v4, 4);
    }
    entry.autoUse = autoUse;
    return entry;
}

// Clears the IPv4 address so that fe80::1 is the address the reports show.
void useIpv6Only(DeviceEvent& d)
{
    d.boundConnectionIp = 0;
    d.boundConnectionIp6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
}

TEST(ListReport, NoConnection)
{
    ListSwitches switches;
    // An empty snapshot gives the two header lines, two empty lines where servers would be, one
    // line per switch and the service line with no trailing newline.
    EXPECT_EQ(bytes(formatDeviceListAnswer(ClientSnapshot(), switches)),
              "Portvane IPC, below are the available devices:\n"
              "(Value in brackets = address, * = Auto-Use)\n"
              "\n"
              "\n"
              "Auto-Find currently off\n"
              "Auto-Use All currently off\n"
              "Reverse Lookup currently off\n"
              "Reverse SSL Lookup currently off\n"
              "Portvane not running as a service");
    // With every switch on, each line says "on" and the service line changes.
    switches = {true, true, true, true, true};
    EXPECT_EQ(bytes(formatDeviceListAnswer(ClientSnapshot(), switches)),
              "Portvane IPC, below are the available devices:\n"
              "(Value in brackets = address, * = Auto-Use)\n"
              "\n"
              "\n"
              "Auto-Find currently on\n"
              "Auto-Use All currently on\n"
              "Reverse Lookup currently on\n"
              "Reverse SSL Lookup currently on\n"
              "Portvane is running as a service");
}

TEST(ListReport, ServersAndTheirDevices)
{
    ClientSnapshot snapshot;

    // No host name reported: the transport's host in the server line, plain numbers as
    // addresses. The server rule marks the server and every device.
    ServerSnapshot bare = server(1, "Bare", "", "10.0.0.5", 5000);
    // serverRuleOn puts " *" after the server line.
    bare.serverRuleOn = true;
    bare.devices.push_back(device(1, 114, "Camera", User::nobody, AutoUseMatch::server));
    snapshot.servers.push_back(bare);

    ServerSnapshot nas = server(2, "Hub One", "nas1", "192.168.1.5", 17602);
    nas.devices.push_back(device(2, 114, "Scanner"));
    DeviceSnapshot own = device(2, 115, "Flatbed", User::here, AutoUseMatch::device);
    // The nickname is listed in place of the product.
    own.device.nickname = "Scanner";
    nas.devices.push_back(own);
    nas.devices.push_back(device(2, 116, "Disk", User::other));
    nas.devices.push_back(device(2, 117, "Key", User::hidden));
    DeviceSnapshot modem = device(2, 118, "Modem", User::other, AutoUseMatch::port);
    // Leaves only an IPv6 bound address.
    useIpv6Only(modem.device);
    modem.hasComPortName = true;
    modem.comPortName = "ttyUSB0";
    nas.devices.push_back(modem);
    DeviceSnapshot ownHidden = device(2, 119, "Stick", User::here, AutoUseMatch::all);
    // Marked hidden, yet still this client's own use.
    ownHidden.device.hideClientInfo = true;
    nas.devices.push_back(ownHidden);
    snapshot.servers.push_back(nas);

    // A server with no devices gets its server line alone.
    snapshot.servers.push_back(server(3, "Empty", "empty.local", "192.168.1.6", 17602));

    // Two servers report one host name: their devices are listed by number.
    ServerSnapshot twinA = server(4, "Twin A", "twin", "192.168.1.7", 17602);
    // The shared host name makes the device list by number.
    twinA.hostnameShared = true;
    twinA.devices.push_back(device(4, 1, "Pad"));
    snapshot.servers.push_back(twinA);

    // Every autoUse other than notSet stars its device: server, device, port and all. A port name
    // comes in parentheses before the device name. 4294967410 is 2^32 + 114, and Pad's 17179869185
    // is 4·2^32 + 1.
    EXPECT_EQ(bytes(formatDeviceList(snapshot)),
              "Bare (10.0.0.5:5000) *\n"
              "  *--> Camera (4294967410) \n"
              "Hub One (nas1:17602) \n"
              "   --> Scanner (nas1.114) \n"
              "  *--> Scanner (nas1.115) (In-use by you)\n"
              "   --> Disk (nas1.116) (In-use by:bob at 192.168.1.20)\n"
              "   --> Key (nas1.117) (In-use by someone)\n"
              "  *--> (ttyUSB0) Modem (nas1.118) (In-use by:bob at fe80::1)\n"
              "  *--> Stick (nas1.119) (In-use by you)\n"
              "Empty (empty.local:17602) \n"
              "Twin A (twin:17602) \n"
              "   --> Pad (17179869185) \n");
}

TEST(ListReport, ServerTextsCannotForgeLines)
{
    ClientSnapshot snapshot;
    ServerSnapshot evil = server(1, "Evil\nHub", "evil\rhost", "10.0.0.9", 17602);
    DeviceSnapshot d = device(1, 1, "x", User::other);
    // A nickname that tries to close its own line and start a forged one.
    d.device.nickname = "x) \n  *--> Forged (other.2) ";
    // The escape byte 0x1b in a client id.
    d.device.clientId = "bob\x1b[2J";
    d.hasComPortName = true;
    d.comPortName = "tty\n";
    evil.devices.push_back(d);
    snapshot.servers.push_back(evil);
    // The host name cannot come back through a command, so the device is listed by number.
    EXPECT_EQ(bytes(formatDeviceList(snapshot)),
              "Evil\xef\xbf\xbdHub (evil\xef\xbf\xbdhost:17602) \n"
              "   --> (tty\xef\xbf\xbd) x) \xef\xbf\xbd  *--> Forged (other.2)  (4294967297) "
              "(In-use by:bob\xef\xbf\xbd[2J at 192.168.1.20)\n");
}

TEST(DeviceInfoReport, EveryKindOfUser)
{
    struct Case {
        const char* name;
        User user;
        const char* serial;
        const char* nickname;
        const char* clientHostname;
        bool ipv6;
        const char* expectedTail;
    } cases[] = {
        {"free, with serial and nickname", User::nobody, "S123", "Scan", "", false,
         "SERIAL: S123\nNICKNAME: Scan\nIN USE BY: NO ONE\n"},
        {"used here", User::here, "", "", "", false, "IN USE BY: YOU\n"},
        {"hidden", User::hidden, "", "", "bobs-pc", false, "IN USE BY: SOMEONE"},
        {"other, with host name", User::other, "", "", "bobs-pc", false,
         "IN USE BY: bob AT 192.168.1.20 (bobs-pc)\n"},
        {"other, IPv6 only", User::other, "", "", "", true, "IN USE BY: bob AT fe80::1\n"},
    };
    for (const Case& c : cases) {
        ServerSnapshot s = server(2, "Hub One", "nas1", "192.168.1.5", 17602);
        DeviceSnapshot d = device(2, 114, "Scanner", c.user);
        d.device.vendor = "Acme";
        d.device.idVendor = 0x46d;
        d.device.idProduct = 0xc52b;
        d.device.deviceSerial = c.serial;
        d.device.nickname = c.nickname;
        d.device.boundClientHostname = c.clientHostname;
        if (c.ipv6)
            useIpv6Only(d.device);
        s.devices.push_back(d);
        // The five lines before the tail are the same for every case.
        EXPECT_EQ(bytes(formatDeviceInfo(s)), std::string("ADDRESS: nas1.114\n"
                                                          "VENDOR: Acme\n"
                                                          "VENDOR ID: 0x046d\n"
                                                          "PRODUCT: Scanner\n"
                                                          "PRODUCT ID: 0xc52b\n") +
                                                  c.expectedTail)
            << c.name;
    }
}

TEST(DeviceInfoReport, PlainAddressAndServerTexts)
{
    ServerSnapshot s = server(1, "Bare", "", "10.0.0.5", 17602);
    DeviceSnapshot d = device(1, 114, "Disk\nVENDOR: forged", User::other);
    d.device.boundClientHostname = "pc\n";
    s.devices.push_back(d);
    // With no host name the address is numeric: 2^32 + 114 = 4294967410. An empty vendor still
    // gets its line, and zero ids print as 0x0000. The newline in the product is replaced, so
    // "VENDOR: forged" never starts a line of its own.
    EXPECT_EQ(bytes(formatDeviceInfo(s)), "ADDRESS: 4294967410\n"
                                          "VENDOR: \n"
                                          "VENDOR ID: 0x0000\n"
                                          "PRODUCT: Disk\xef\xbf\xbdVENDOR: forged\n"
                                          "PRODUCT ID: 0x0000\n"
                                          "IN USE BY: bob AT 192.168.1.20 (pc\xef\xbf\xbd)\n");
}

TEST(ServerInfoReport, ConnectionsInEachState)
{
    ConnectionEvent c;
    c.serverName = "hub1";
    c.serverMajor = 3;
    c.serverMinor = 1;
    c.serverRevision = 14;
    c.state = 3;
    c.host = "nas1.local";
    c.port = 17602;
    c.connectedTime = 1000;
    c.connectionId = 2;
    c.interfaceName = "eth0";
    c.serverSerial = "S-1";
    // CONNECTED FOR is now minus connectedTime, 1042 − 1000 = 42. The version prints as
    // major.minor.revision, and the address as host followed by the peer IP in parentheses.
    EXPECT_EQ(bytes(formatServerInfo(c, "", "192.168.1.5", 1042)), "NAME: hub1\n"
                                                                   "VERSION: 3.1.14\n"
                                                                   "STATE: Logged in\n"
                                                                   "ADDRESS: nas1.local (192.168.1.5)\n"
                                                                   "PORT: 17602\n"
                                                                   "CONNECTED FOR: 42 sec\n"
                                                                   "CONNECTION ID: 2\n"
                                                                   "INTERFACE: eth0\n"
                                                                   "SERIAL NUMBER: S-1\n");

    ConnectionEvent tls = c;
    tls.secure = true;
    tls.state = 1;
    tls.error = true;
    // On a secure connection the certificate text goes in parentheses between host and IP. State 1
    // prints Connected, the error flag adds "(error)", and 1000 − 1000 gives 0 sec.
    EXPECT_EQ(bytes(formatServerInfo(tls, "cert. version : 3 subject name : CN=hub1", "::1", 1000)),
              "NAME: hub1\n"
              "VERSION: 3.1.14\n"
              "STATE: Connected (error)\n"
              "ADDRESS: nas1.local (cert. version : 3 subject name : CN=hub1) (::1)\n"
              "PORT: 17602\n"
              "CONNECTED FOR: 0 sec\n"
              "CONNECTION ID: 2\n"
              "INTERFACE: eth0\n"
              "SERIAL NUMBER: S-1\n");

    // Not yet connected, or a stamp that was never taken: no time and no serial.
    for (int32_t stamp : {0, -1}) {
        ConnectionEvent connecting = c;
        // State 4 prints Connecting, and an empty IP leaves "()".
        connecting.state = 4;
        connecting.connectedTime = stamp;
        EXPECT_EQ(bytes(formatServerInfo(connecting, "", "", 1042)), "NAME: hub1\n"
                                                                     "VERSION: 3.1.14\n"
                                                                     "STATE: Connecting\n"
                                                                     "ADDRESS: nas1.local ()\n"
                                                                     "PORT: 17602\n"
                                                                     "CONNECTED FOR: \n"
                                                                     "CONNECTION ID: 2\n"
                                                                     "INTERFACE: eth0\n"
                                                                     "SERIAL NUMBER: \n")
            << stamp;
    }

    ConnectionEvent evil = c;
    evil.serverName = "hub1\nSTATE: Connected";
    evil.serverSerial = "S\x7f";
    // State 8 prints "Logged in" just as 3 does. The newline in the name and the DEL in the serial
    // are both replaced.
    evil.state = 8;
    EXPECT_EQ(bytes(formatServerInfo(evil, "", "192.168.1.5", 1042)), "NAME: hub1\xef\xbf\xbdSTATE: Connected\n"
                                                                      "VERSION: 3.1.14\n"
                                                                      "STATE: Logged in\n"
                                                                      "ADDRESS: nas1.local (192.168.1.5)\n"
                                                                      "PORT: 17602\n"
                                                                      "CONNECTED FOR: 42 sec\n"
                                                                      "CONNECTION ID: 2\n"
                                                                      "INTERFACE: eth0\n"
                                                                      "SERIAL NUMBER: S\xef\xbf\xbd\n");
}

TEST(ClientStateXml, NoConnectionIsTheRootAlone)
{
    // With no servers, the answer is the self-closing root and a newline.
    EXPECT_EQ(bytes(buildClientStateXml(ClientSnapshot())), "<state/>\n");
}

TEST(ClientStateXml, EveryAttributeInOrder)
{
    ClientSnapshot snapshot;
    ServerSnapshot s = server(2, "Hub <One>", "nas1", "192.168.1.5", 17602);
    ConnectionEvent& c = s.connection;
    c.interfaceName = "eth0";
    c.serverSerial = "S&1";
    c.serverMajor = 3;
    c.serverMinor = 1;
    c.serverRevision = 14;
    c.remoteAdmin = true;
    c.secure = true;
    // 2021-03-04 05:06:07 on the local clock.
    c.connectedTime = 1614834367;
    c.uuid.fill(0xff);
    c.farreachAvailable = 1;
    c.farreachPin = {1, 2, 3, 4};
    // -1 is written as the unsigned 32-bit value 4294967295.
    c.farreachAuthorized = -1;
    s.peerAddress = "192.168.1.5";
    s.devices.push_back(device(2, 114, "Scanner", User::nobody, AutoUseMatch::devicePort));
    DeviceSnapshot used = device(2, 115, "Modem \"x\"", User::other, AutoUseMatch::notSet);
    used.device.vendor = "Acme";
    used.device.idVendor = 0x46d;
    used.device.idProduct = 0xc52b;
    used.device.serverSerial = "S&1";
    used.device.serverName = "Hub <One>";
    used.device.serverInterfaceName = "eth0";
    used.device.deviceSerial = "D1";
    used.device.boundClientHostname = "bobs-pc";
    used.device.nickname = "line\nbreak";
    used.device.numConfigurations = 1;
    used.device.numInterfacesInFirstConfiguration = 2;
    used.device.firstInterfaceClass = 255;
    used.device.firstInterfaceSubClass = 66;
    used.device.firstInterfaceProtocol = 1;
    used.hasComPortName = true;
    used.comPortName = "ttyUSB0";
    s.devices.push_back(used);
    snapshot.servers.push_back(s);
    // The second server has no devices and no host name. Its zero connectedTime writes an empty
    // attribute, and ip is empty since no peerAddress was set.
    snapshot.servers.push_back(server(3, "Empty", "", "10.0.0.5", 5000));

    // Attributes come in a fixed order, with &lt;, &gt;, &amp; and &quot; escaped. Ids print in
    // decimal, so 0x46d gives 1133 and 0xc52b gives 50475, and byte arrays print base64-encoded.
    // The nickname's newline is still replaced. comPortName is written only with hasComPortName,
    // just before autoUse.
    EXPECT_EQ(bytes(buildClientStateXml(snapshot)),
              "<state>\n"
              "    <server>\n"
              "        <connection connectionId=\"2\" secure=\"true\" serverMajor=\"3\" serverMinor=\"1\" "
              "serverRevision=\"14\" remoteAdmin=\"true\" serverName=\"Hub &lt;One&gt;\" interfaceName=\"eth0\" "
              "hostname=\"nas1\" serverSerial=\"S&amp;1\" state=\"3\" connectedTime=\"2021-03-04T05:06:07\" "
              "host=\"192.168.1.5\" port=\"17602\" error=\"false\" uuid=\"/////////////////////w==\" "
              "transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" farreachEnabled=\"false\" farreachAvailable=\"true\" "
              "farreachId=\"AAAAAAAAAAAAAAAAAAAAAA==\" farreachPin=\"AQIDBA==\" farreachAuthorized=\"4294967295\" "
              "ip=\"192.168.1.5\"/>\n"
              "        <device vendor=\"\" product=\"Scanner\" idVendor=\"0\" idProduct=\"0\" address=\"114\" "
              "connectionId=\"2\" state=\"1\" serverSerial=\"\" serverName=\"\" serverInterfaceName=\"\" "
              "deviceSerial=\"\" connectionUUID=\"EREREREREREREREREREREQ==\" "
              "boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionIp=\"AAAAAA==\" "
              "boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"\" clientId=\"\" "
              "numConfigurations=\"0\" numInterfacesInFirstConfiguration=\"0\" firstInterfaceClass=\"0\" "
              "firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"false\" "
              "autoUse=\"devicePort\"/>\n"
              "        <device vendor=\"Acme\" product=\"Modem &quot;x&quot;\" idVendor=\"1133\" idProduct=\"50475\" "
              "address=\"115\" connectionId=\"2\" state=\"3\" serverSerial=\"S&amp;1\" "
              "serverName=\"Hub &lt;One&gt;\" serverInterfaceName=\"eth0\" deviceSerial=\"D1\" "
              "connectionUUID=\"EREREREREREREREREREREQ==\" boundConnectionUUID=\"IiIiIiIiIiIiIiIiIiIiIg==\" "
              "boundConnectionIp=\"wKgBFA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
              "boundClientHostname=\"bobs-pc\" nickname=\"line\xef\xbf\xbd"
              "break\" clientId=\"bob\" numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"2\" "
              "firstInterfaceClass=\"255\" firstInterfaceSubClass=\"66\" firstInterfaceProtocol=\"1\" "
              "hideClientInfo=\"false\" comPortName=\"ttyUSB0\" autoUse=\"not-set\"/>\n"
              "    </server>\n"
              "    <server>\n"
              "        <connection connectionId=\"3\" secure=\"false\" serverMajor=\"0\" serverMinor=\"0\" "
              "serverRevision=\"0\" remoteAdmin=\"false\" serverName=\"Empty\" interfaceName=\"\" hostname=\"\" "
              "serverSerial=\"\" state=\"3\" connectedTime=\"\" host=\"10.0.0.5\" port=\"5000\" error=\"false\" "
              "uuid=\"AAAAAAAAAAAAAAAAAAAAAA==\" transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" farreachEnabled=\"false\" "
              "farreachAvailable=\"false\" farreachId=\"AAAAAAAAAAAAAAAAAAAAAA==\" farreachPin=\"AAAAAA==\" "
              "farreachAuthorized=\"0\" ip=\"\"/>\n"
              "    </server>\n"
              "</state>\n");
}

TEST(ClientStateXml, HiddenClientsStayHidden)
{
    ClientSnapshot snapshot;
    ServerSnapshot s = server(2, "Hub", "nas1", "192.168.1.5", 17602);
    DeviceSnapshot hidden = device(2, 1, "Key", User::hidden);
    hidden.device.boundClientHostname = "bobs-pc";
    hidden.device.boundConnectionIp6[15] = 1;
    s.devices.push_back(hidden);
    DeviceSnapshot ownHidden = device(2, 2, "Stick", User::here);
    ownHidden.device.hideClientInfo = true;
    s.devices.push_back(ownHidden);
    snapshot.servers.push_back(s);
    std::string xml = bytes(buildClientStateXml(snapshot));
    // hiddenLine runs from the first device element up to the second, indentation included;
    // ownLine ends at its newline.
    size_t first = xml.find("<device ");
    size_t second = xml.find("<device ", first + 1);
    std::string hiddenLine = xml.substr(first, second - first);
    std::string ownLine = xml.substr(second, xml.find('\n', second) - second);
    // Another client's hidden use keeps its bound UUID. Its bound IPv4 and IPv6 are written as
    // zeros and its host name and clientId as empty, though the device had them set.
    EXPECT_NE(hiddenLine.find("boundConnectionUUID=\"IiIiIiIiIiIiIiIiIiIiIg==\" boundConnectionIp=\"AAAAAA==\" "
                              "boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"\" "
                              "clientId=\"\""),
              std::string::npos)
        << hiddenLine;
    // The device still reports that it is in use.
    EXPECT_NE(hiddenLine.find("state=\"3\""), std::string::npos) << hiddenLine;
    EXPECT_NE(hiddenLine.find("hideClientInfo=\"true\""), std::string::npos) << hiddenLine;
    // This client's own use is not hidden from itself.
    EXPECT_NE(ownLine.find("boundConnectionIp=\"wKgBFA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
                           "boundClientHostname=\"\" nickname=\"\" clientId=\"me\""),
              std::string::npos)
        << ownLine;
}

// The four %s fill in order the words for auto-use all, auto-find, reverse lookup and reverse SSL
// lookup.
const char* const kHelpBody =
    "List devices:\n    \"LIST\"\n"
    "Get the detailed full client state as an XML Document:\n    GET CLIENT STATE\n"
    "Use a device:\n    \"USE,<address>[,password]\"\n"
    "Stop using a device:\n    \"STOP USING,<address>\"\n"
    "Stop using all devices on all clients:\n    \"STOP USING ALL[,<address>[:port] | <Farreach address>]\"\n"
    "Stop using all devices just for this client:\n    \"STOP USING ALL LOCAL\"\n"
    "Device Information:\n    \"DEVICE INFO,<address>\"\n"
    "Server Information:\n    \"SERVER INFO,<server name>\"\n"
    "Set device nickname:\n    \"DEVICE RENAME,<address>,<nickname>\"\n"
    "Rename server:\n    \"SERVER RENAME,<hubaddress:port>,<new name>\"\n"
    "Turn auto-use all devices %s:\n    \"AUTO USE ALL\"\n"
    "Turn Auto-use all devices on this hub on/off:\n    \"AUTO USE HUB,<server name>\"\n"
    "Turn Auto-use any device on this port on/off:\n    \"AUTO USE PORT,<address>\"\n"
    "Turn Auto-use this device on any port on/off:\n    \"AUTO USE DEVICE,<address>\"\n"
    "Turn Auto-use this device on this port on/off:\n    \"AUTO USE DEVICE PORT,<address>\"\n"
    "Clear all auto-use settings:\n    \"AUTO USE CLEAR ALL\"\n"
    "Specify server to connect to:\n    \"MANUAL HUB ADD,<address>[:port] | <Farreach address>\"\n"
    "Remove a manually specified hub:\n    \"MANUAL HUB REMOVE,<address>[:port] | <Farreach address>\"\n"
    "Remove all manually specified hubs:\n    \"MANUAL HUB REMOVE ALL\"\n"
    "List all reverse clients:\n    \"LIST REVERSE,<server serial>\"\n"
    "List manually specified hubs:\n    \"MANUAL HUB LIST\"\n"
    "Clear client log:\n    \"CLEAR LOG\"\n"
    "Set a custom device event:\n    \"CUSTOM EVENT,<address>,<event>\"\n"
    "Turn auto-find %s:\n    \"AUTOFIND\"\n"
    "Turn reverse lookup %s:\n    \"REVERSE\"\n"
    "Turn reverse SSL lookup %s:\n    \"SSLREVERSE\"\n"
    "Shutdown the client:\n    \"EXIT\"\n"
    "Help:\n    \"HELP\"\n";

TEST(HelpText, EntriesAndExamples)
{
    struct Case {
        HelpSwitches switches;
        // The i-th switch fills the i-th word: a switch that is on makes its entry offer "off".
        const char* words[4];
    } cases[] = {
        {{false, false, false, false}, {"on", "on", "on", "on"}},
        {{true, false, false, false}, {"off", "on", "on", "on"}},
        {{false, true, false, true}, {"on", "off", "on", "off"}},
        {{true, true, true, true}, {"off", "off", "off", "off"}},
    };
    for (const Case& c : cases) {
        // The expected text is a header line, the filled body, a note on who may send commands,
        // and two examples naming the program path passed to formatHelpText.
        std::string expected = "\nPortvane (v5.4.9) API commands (<> = required, [] = optional, | = OR):\n\n" +
                               std::string(wxString::Format(kHelpBody, c.words[0], c.words[1], c.words[2], c.words[3])
                                               .utf8_str()
                                               .data()) +
                               "\nOnly root and the user the client runs as can send these commands. Debug mode "
                               "(\"EVT\" with event 5) writes every USB message of the remote devices, keystrokes "
                               "and disk contents included, to the system log and to /tmp/kelvara_driver.log; it "
                               "runs only when the client runs as root.\n"
                               "\nE.g: To get a list of devices, /usr/sbin/vedizuda -t \"LIST\""
                               "\nE.g: Use a device, /usr/sbin/vedizuda -t \"USE,QNAP.114\"";
        EXPECT_EQ(bytes(formatHelpText("/usr/sbin/vedizuda", c.switches)), expected);
    }
}

} // namespace
