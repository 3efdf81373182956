// GET CLIENT STATE: every connection and device with all their fields, as one XML document
// for front ends and scripts.

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <tinyxml2.h>
#include <wx/base64.h>

#include "app/LocalApplication.h"
#include "app/LocalClock.h"
#include "app/Utf8Text.h"
#include "ipc/ClientSnapshot.h"
#include "ipc/IPCServer.h"
#include "ipc/ReportText.h"
#include "ipc/Reports.h"
#include "ipc/SyncClass.h"

namespace {

// Writes the attributes of the element the printer has open, in the order they are pushed.
class Attributes {
public:
    // Holds only a reference to the printer; every push must come after the printer opened the
    // element and before it closes it.
    explicit Attributes(tinyxml2::XMLPrinter& printer) : printer(printer) {}

    void text(const char* name, const wxString& value)
    {
        // Text a report would have to replace is written as reportText gives it, not raw.
        const wxString& shown = isReportSafe(value) ? value : reportText(value);
        printer.PushAttribute(name, shown.utf8_str().data());
    }
    void number(const char* name, unsigned value) { printer.PushAttribute(name, value); }
    void signedNumber(const char* name, int value) { printer.PushAttribute(name, value); }
    void flag(const char* name, bool value) { printer.PushAttribute(name, value ? "true" : "false"); }
    template <size_t N>
    void bytes(const char* name, const std::array<uint8_t, N>& value)
    {
        // Base64 makes 4 characters for every 3 bytes, rounded up, plus one for the terminator:
        // for N = 16 that is 4 * 6 + 1 = 25.
        char encoded[4 * ((N + 2) / 3) + 1];
        size_t length = wxBase64Encode(encoded, sizeof encoded - 1, value.data(), N);
        // On a conversion failure the attribute is written empty instead of with unterminated
        // bytes.
        encoded[length == wxCONV_FAILED ? 0 : length] = '\0';
        printer.PushAttribute(name, encoded);
    }
    void ascii(const char* name, const char* value) { printer.PushAttribute(name, value); }

private:
    tinyxml2::XMLPrinter& printer;
};

const char* autoUseWord(AutoUseMatch match)
{
    switch (match) {
    case AutoUseMatch::all:
        return "all";
    case AutoUseMatch::server:
        return "server";
    case AutoUseMatch::devicePort:
        return "devicePort";
    case AutoUseMatch::device:
        return "device";
    case AutoUseMatch::port:
        return "port";
    case AutoUseMatch::notSet:
        break;
    }
    // notSet, and any value the switch does not list, prints not-set.
    return "not-set";
}

// The device as a report may show it: a server that hides who uses its devices has the
// other client's id, addresses and host name left out here too, not only in the text reports.
void writeShownDeviceXml(const DeviceEvent& device, tinyxml2::XMLPrinter& printer)
{
    if (deviceUserOf(device) != DeviceUser::hidden) {
        writeDeviceXml(device, printer);
        return;
    }
    // The device arrives as const, so the fields are cleared on a copy.
    DeviceEvent shown = device;
    shown.clientId.clear();
    shown.boundClientHostname.clear();
    // Both the IPv4 and the IPv6 form of the other client's address are cleared.
    shown.boundConnectionIp = 0;
    shown.boundConnectionIp6 = {};
    writeDeviceXml(shown, printer);
}

} // namespace

void writeConnectionXml(const ConnectionEvent& c, tinyxml2::XMLPrinter& printer)
{
    Attributes a(printer);
    a.number("connectionId", c.connectionId);
    a.flag("secure", c.secure);
    a.number("serverMajor", c.serverMajor);
    a.number("serverMinor", c.serverMinor);
    a.number("serverRevision", c.serverRevision);
    a.flag("remoteAdmin", c.remoteAdmin);
    a.text("serverName", c.serverName);
    a.text("interfaceName", c.interfaceName);
    a.text("hostname", c.hostname);
    a.text("serverSerial", c.serverSerial);
    a.signedNumber("state", c.state);
    // The connection time goes through formatLocalClockIso and is pushed as ASCII, without the
    // report text check.
    a.ascii("connectedTime", formatLocalClockIso(c.connectedTime).ToAscii());
    a.text("host", c.host);
    a.signedNumber("port", c.port);
    a.flag("error", c.error);
    a.bytes("uuid", c.uuid);
    a.bytes("transportId", c.transportId);
    a.flag("farreachEnabled", c.farreachEnabled != 0);
    a.flag("farreachAvailable", c.farreachAvailable != 0);
    a.bytes("farreachId", c.farreachId);
    a.bytes("farreachPin", c.farreachPin);
    // Whatever its own type, the value is first narrowed to 32 signed bits and then printed
    // unsigned: -1 prints as 4294967295.
    a.number("farreachAuthorized", static_cast<uint32_t>(static_cast<int32_t>(c.farreachAuthorized)));
}

void writeDeviceXml(const DeviceEvent& d, tinyxml2::XMLPrinter& printer)
{
    Attributes a(printer);
    a.text("vendor", d.vendor);
    a.text("product", d.product);
    a.number("idVendor", d.idVendor);
    a.number("idProduct", d.idProduct);
    a.number("address", d.address);
    a.number("connectionId", d.connectionId);
    a.number("state", d.state);
    a.text("serverSerial", d.serverSerial);
    a.text("serverName", d.serverName);
    a.text("serverInterfaceName", d.serverInterfaceName);
    a.text("deviceSerial", d.deviceSerial);
    a.bytes("connectionUUID", d.connectionUUID);
    a.bytes("boundConnectionUUID", d.boundConnectionUUID);
    std::array<uint8_t, 4> ip;
    // The IPv4 address is copied byte for byte in memory order, so the Base64 holds its bytes as
    // stored rather than a byte-swapped number.
    std::memcpy(ip.data(), &d.boundConnectionIp, ip.size());
    a.bytes("boundConnectionIp", ip);
    a.bytes("boundConnectionIp6", d.boundConnectionIp6);
    a.text("boundClientHostname", d.boundClientHostname);
    a.text("nickname", d.nickname);
    a.text("clientId", d.clientId);
    a.number("numConfigurations", d.numConfigurations);
    a.number("numInterfacesInFirstConfiguration", d.numInterfacesInFirstConfiguration);
    a.number("firstInterfaceClass", d.firstInterfaceClass);
    a.number("firstInterfaceSubClass", d.firstInterfaceSubClass);
    a.number("firstInterfaceProtocol", d.firstInterfaceProtocol);
    a.flag("hideClientInfo", d.hideClientInfo);
}

std::string clientStateXmlUtf8(const ClientSnapshot& snapshot)
{
    // Printed as it is built: the same text a document tree would print, without the tree.
    tinyxml2::XMLPrinter printer;
    printer.OpenElement("state");
    for (const ServerSnapshot& server : snapshot.servers) {
        printer.OpenElement("server");
        printer.OpenElement("connection");
        writeConnectionXml(server.connection, printer);
        // ip is written even when empty, which it is whenever the snapshot was taken without peer
        // addresses.
        Attributes(printer).text("ip", server.peerAddress);
        printer.CloseElement();
        for (const DeviceSnapshot& entry : server.devices) {
            printer.OpenElement("device");
            // The device's own attributes come first, then comPortName only when one is recorded,
            // then autoUse, all on one device element.
            writeShownDeviceXml(entry.device, printer);
            Attributes a(printer);
            if (entry.hasComPortName)
                a.text("comPortName", entry.comPortName);
            a.ascii("autoUse", autoUseWord(entry.autoUse));
            printer.CloseElement();
        }
        printer.CloseElement();
    }
    printer.CloseElement();
    // CStrSize counts the terminating zero, which the returned string leaves out.
    return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

wxString buildClientStateXml(const ClientSnapshot& snapshot)
{
    const std::string text = clientStateXmlUtf8(snapshot);
    // The same strict conversion decode uses; the printed text is UTF-8 throughout, since every
    // text attribute is pushed as utf8_str.
    return fromUtf8Strict(text.data(), text.size());
}

wxString IPCServer::answerClientState(const ControlRequest&, SyncClass& sync)
{
    // The document is written by the channel's thread: the main thread only takes the copy.
    auto snapshot = std::make_shared<const ClientSnapshot>(takeClientSnapshot(*application, true));
    sync.deferAnswer([snapshot] { return clientStateXmlUtf8(*snapshot); });
    // The text itself comes from the function handed to deferAnswer; this return carries none.
    return wxString();
}
