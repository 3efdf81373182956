#pragma once

// The texts and the XML document that scripts parse, built from snapshots (ClientSnapshot.h)
// with no lock held. Every text a server chose passes through reportText on its way in, and a
// server that hides who uses its devices has that hidden in every report. Pure; any thread.

#include <cstdint>
#include <string>

#include <wx/string.h>

#include "ipc/ClientSnapshot.h"

namespace tinyxml2 {
class XMLPrinter;
} // namespace tinyxml2

// The four switches and the service flag that end the LIST answer.
struct ListSwitches {
    bool autoFind = false;
    bool autoUseAll = false;
    bool reverseLookup = false;
    bool sslReverseLookup = false;
    bool runningAsService = false;
};

// LIST: one line per server and one per device.
wxString formatDeviceList(const ClientSnapshot& snapshot);
// LIST: the whole answer, heading and switch lines around the tree.
wxString formatDeviceListAnswer(const ClientSnapshot& snapshot, const ListSwitches& switches);

// DEVICE INFO of the one device in server.devices.
wxString formatDeviceInfo(const ServerSnapshot& server);

// GET_SSL_PEER_INFO_STRING: the text of a connection's peer certificate, as SERVER INFO shows
// it too.
wxString formatSslPeerInfo(const wxString& peerCertificate);

// SERVER INFO of one connection; now is the local clock (localWallClockSeconds).
wxString formatServerInfo(const ConnectionEvent& connection, const wxString& peerCertificate,
                          const wxString& peerAddress, int32_t now);

// GET CLIENT STATE, as the channel sends it and as text.
std::string clientStateXmlUtf8(const ClientSnapshot& snapshot);
wxString buildClientStateXml(const ClientSnapshot& snapshot);
// The attributes of one connection and one device, into the element the printer has open.
void writeConnectionXml(const ConnectionEvent& connection, tinyxml2::XMLPrinter& printer);
void writeDeviceXml(const DeviceEvent& device, tinyxml2::XMLPrinter& printer);

// The four switches that HELP shows as the state a command would bring.
struct HelpSwitches {
    bool autoUseAll = false;
    bool autoFind = false;
    bool reverseLookup = false;
    bool sslReverseLookup = false;
};

// HELP, with the examples written for the program name as it was invoked.
wxString formatHelpText(const wxString& programName, const HelpSwitches& switches);
