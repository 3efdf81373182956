// Fuzz target for the texts control clients and servers hand to the reports: device address
// texts and host texts from commands, and server texts shown by the reports.
//
// Properties: an address text that is taken prints back to a text naming the same device; a
// host text is split into parts of itself; any server text, as a report shows it, is safe
// and as long as before, and an XML client state made of it is well-formed and reads it back.

#include <cstdint>
#include <cstdlib>

#include <tinyxml2.h>
#include <wx/string.h>

#include "app/Utf8Text.h"
#include "ipc/DeviceAddress.h"
#include "ipc/ReportText.h"
#include "ipc/Reports.h"

namespace {

void checkAddress(const wxString& text)
{
    DeviceAddressText parsed;
    if (!splitDeviceAddressText(text, parsed))
        return;
    wxString printed = formatDeviceAddress(parsed.plain ? wxString() : parsed.qualifier, false,
                                           parsed.plain ? parsed.connectionId : 1, parsed.address);
    DeviceAddressText again;
    if (!splitDeviceAddressText(printed, again) || again.address != parsed.address)
        std::abort();
    if (parsed.plain && (!again.plain || again.connectionId != parsed.connectionId))
        std::abort();
    if (!parsed.plain && !again.plain && again.qualifier != parsed.qualifier)
        std::abort();
}

void checkHostPort(const wxString& text)
{
    wxString host;
    int port = 0;
    if (parseHostPort(text, host, port) && !text.Contains(host))
        std::abort();
}

void checkServerText(const wxString& text)
{
    wxString shown = reportText(text);
    if (!isReportSafe(shown) || shown.length() != text.length() || shown.Contains("\n"))
        std::abort();

    ClientSnapshot snapshot;
    ServerSnapshot server;
    server.connection.serverName = text;
    server.connection.hostname = text;
    DeviceSnapshot device;
    device.device.nickname = text;
    device.device.clientId = text;
    device.hasComPortName = true;
    device.comPortName = text;
    server.devices.push_back(device);
    snapshot.servers.push_back(server);

    wxString xml = buildClientStateXml(snapshot);
    tinyxml2::XMLDocument document;
    wxScopedCharBuffer utf8 = xml.utf8_str();
    if (document.Parse(utf8.data(), utf8.length()) != tinyxml2::XML_SUCCESS)
        std::abort();
    const tinyxml2::XMLElement* connection = document.FirstChildElement("state")
                                                 ->FirstChildElement("server")
                                                 ->FirstChildElement("connection");
    if (wxString::FromUTF8(connection->Attribute("serverName")) != shown)
        std::abort();
    if (formatDeviceList(snapshot).Freq('\n') != 2)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Control requests and server texts reach the program only as well-formed UTF-8.
    wxString text = fromUtf8Strict(reinterpret_cast<const char*>(data), size);
    if (text.empty())
        return 0;
    checkAddress(text);
    checkHostPort(text);
    checkServerText(text);
    return 0;
}
