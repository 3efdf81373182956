// SERVER INFO: one server connection by its server's name.

#include "app/LocalApplication.h"
#include "app/LocalClock.h"
#include "app/TextReaders.h"
#include "ipc/ClientSnapshot.h"
#include "ipc/ControlRequest.h"
#include "ipc/IPCServer.h"
#include "ipc/ReportText.h"
#include "ipc/Reports.h"

namespace {

const char* stateWord(int32_t state)
{
    if (state == 1)
        return "Connected";
    if (state == 4)
        return "Connecting";
    return "Logged in";
}

} // namespace

wxString formatSslPeerInfo(const wxString& peerCertificate)
{
    // The names in a certificate are the server's choice, as free as the server's own name.
    return reportText(peerCertificate);
}

wxString formatServerInfo(const ConnectionEvent& connection, const wxString& peerCertificate,
                          const wxString& peerAddress, int32_t now)
{
    // A stamp of 0 or less was never taken; the time since it would be nonsense.
    bool started = connection.connectedTime > 0;
    wxString text;
    text << "NAME: " << reportText(connection.serverName) << '\n'
         << wxString::Format("VERSION: %d.%d.%d\n", int(connection.serverMajor), int(connection.serverMinor),
                             int(connection.serverRevision))
         << "STATE: " << stateWord(connection.state) << (connection.error ? " (error)" : "") << '\n'
         << "ADDRESS: " << reportText(connection.host);
    if (connection.secure)
        text << " (" << formatSslPeerInfo(peerCertificate) << ')';
    text << " (" << peerAddress << ")\n"
         << "PORT: " << connection.port << '\n'
         << "CONNECTED FOR: ";
    if (started)
        text << wxString::Format("%ld sec", long(now) - long(connection.connectedTime));
    text << '\n'
         << "CONNECTION ID: " << unsigned(connection.connectionId) << '\n'
         << "INTERFACE: " << reportText(connection.interfaceName) << '\n'
         << "SERIAL NUMBER: " << (started ? reportText(connection.serverSerial) : wxString()) << '\n';
    return text;
}

wxString IPCServer::answerServerInfo(const ControlRequest& request, SyncClass&)
{
    ConnectionEvent connection;
    if (!takeServerSnapshot(*application, trimBlanks(request.a1()), connection))
        return wxString();
    // Asked with the records' lock released: each takes the connection manager's lock itself.
    wxString certificate = connection.secure ? application->getSslPeerInfoString(connection.connectionId) : wxString();
    wxString peerAddress = application->getConnectionIpAsString(connection.connectionId);
    return formatServerInfo(connection, certificate, peerAddress, localWallClockSeconds());
}
