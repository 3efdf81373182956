// GET CLIENT STATE: every connection and device with all their fields, as one XML document
// for front ends and scripts.

#include <array>
#include <cstdint>
#include <cstring>

#include <tinyxml2.h>
#include <wx/base64.h>

#include "app/LocalApplication.h"
#include "app/LocalClock.h"
#include "ipc/ClientSnapshot.h"
#include "ipc/IPCServer.h"
#include "ipc/ReportText.h"
#include "ipc/Reports.h"

namespace {

// Sets the attributes of one element in the order they are written.
class Attributes {
public:
    explicit Attributes(tinyxml2::XMLElement* element) : element(element) {}

    void text(const char* name, const wxString& value) { element->SetAttribute(name, reportText(value).utf8_str()); }
    void ascii(const char* name, const wxString& value) { element->SetAttribute(name, value.ToAscii()); }
    void number(const char* name, unsigned value) { ascii(name, wxString::Format("%u", value)); }
    void signedNumber(const char* name, int value) { ascii(name, wxString::Format("%d", value)); }
    void flag(const char* name, bool value) { element->SetAttribute(name, value ? "true" : "false"); }
    template <size_t N>
    void bytes(const char* name, const std::array<uint8_t, N>& value)
    {
        ascii(name, wxBase64Encode(value.data(), N));
    }

private:
    tinyxml2::XMLElement* element;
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
    return "not-set";
}

// The device as a report may show it: a server that hides who uses its devices has the
// other client's id, addresses and host name left out here too, not only in the text reports.
DeviceEvent shownDevice(const DeviceEvent& device)
{
    DeviceEvent shown = device;
    if (deviceUserOf(device) == DeviceUser::hidden) {
        shown.clientId.clear();
        shown.boundClientHostname.clear();
        shown.boundConnectionIp = 0;
        shown.boundConnectionIp6 = {};
    }
    return shown;
}

} // namespace

tinyxml2::XMLElement* writeConnectionXml(const ConnectionEvent& c, tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* element = document.NewElement("connection");
    Attributes a(element);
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
    a.ascii("connectedTime", formatLocalClockIso(c.connectedTime));
    a.text("host", c.host);
    a.signedNumber("port", c.port);
    a.flag("error", c.error);
    a.bytes("uuid", c.uuid);
    a.bytes("transportId", c.transportId);
    a.flag("farreachEnabled", c.farreachEnabled != 0);
    a.flag("farreachAvailable", c.farreachAvailable != 0);
    a.bytes("farreachId", c.farreachId);
    a.bytes("farreachPin", c.farreachPin);
    a.number("farreachAuthorized", static_cast<uint32_t>(static_cast<int32_t>(c.farreachAuthorized)));
    return element;
}

tinyxml2::XMLElement* writeDeviceXml(const DeviceEvent& d, tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* element = document.NewElement("device");
    Attributes a(element);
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
    return element;
}

wxString buildClientStateXml(const ClientSnapshot& snapshot)
{
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement("state");
    document.InsertEndChild(root);
    for (const ServerSnapshot& server : snapshot.servers) {
        tinyxml2::XMLElement* serverElement = document.NewElement("server");
        root->InsertEndChild(serverElement);
        tinyxml2::XMLElement* connection = writeConnectionXml(server.connection, document);
        Attributes(connection).text("ip", server.peerAddress);
        serverElement->InsertEndChild(connection);
        for (const DeviceSnapshot& entry : server.devices) {
            tinyxml2::XMLElement* device = writeDeviceXml(shownDevice(entry.device), document);
            Attributes a(device);
            if (entry.hasComPortName)
                a.text("comPortName", entry.comPortName);
            a.ascii("autoUse", autoUseWord(entry.autoUse));
            serverElement->InsertEndChild(device);
        }
    }
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    return wxString::FromUTF8(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

wxString IPCServer::answerClientState(const ControlRequest&, SyncClass&)
{
    return buildClientStateXml(takeClientSnapshot(*application, true));
}
