// The requests of the application to a server beyond use and stop-using, and the record of the
// connection's mass-storage devices. All run on the main thread. Each handler passes on an
// event that is not for its connection (or whose payload is not of its class), so the other
// connections' handlers see it; one that acts either passes it on too, so that every
// connection to a matching server sends, or ends its dispatch, as its row says.

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/DeviceEvent.h"
#include "app/payloads/EncryptedRequest.h"
#include "app/payloads/IgnoreDevicePayload.h"
#include "app/payloads/MessageBoxEvent.h"
#include "app/payloads/PortPowerControlPayload.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/RenameServerByHostnamePortEvent.h"
#include "app/payloads/RenameServerPayload.h"
#include "app/payloads/ReversePayload.h"
#include "app/payloads/SetDeviceNicknamePayload.h"
#include "app/payloads/StringPayload.h"
#include "app/payloads/ToggleFarreachPayload.h"
#include "net/Connection.h"
#include "net/ProtocolHandler.h"
#include "net/ServerRequests.h"
#include "net/Transport.h"

namespace {

// After queuing: pass the event on to the older bindings, or end its dispatch here.
enum class AfterSend { PassOn, End };

void finish(wxThreadEvent& event, AfterSend after)
{
    if (after == AfterSend::PassOn)
        event.Skip();
}

// MSG_IGNORE_DEVICE exists from server version 2.4.3 on.
bool takesIgnoreRequests(uint8_t major, uint8_t minor, uint8_t revision)
{
    if (major != 2)
        return major > 2;
    if (minor != 4)
        return minor > 4;
    return revision >= 3;
}

} // namespace

void ProtocolHandler::queueRequest(MsgPtr request)
{
    if (!request) {
        wxLogError("Connection %u: a request to the server could not be built (out of memory or too long)",
                   unsigned{connection.getConnectionId()});
        return;
    }
    connection.queueMessage(std::move(request));
}

bool ProtocolHandler::isThisConnection(uint32_t connectionId) const
{
    return connectionId == uint32_t{connection.getConnectionId()};
}

bool ProtocolHandler::isThisServer(const wxString& serverSerial) const
{
    // Exact: same length, same characters, letter case counts.
    return serverSerial == connection.getServerSerial();
}

bool ProtocolHandler::isThisHostAndPort(const wxString& hostname, uint32_t port) const
{
    Transport& transport = *connection.getTransport();
    if (transport.getPort() < 0 || static_cast<uint32_t>(transport.getPort()) != port)
        return false;
    const wxString reported = connection.facts().hostname;
    if (reported.empty())
        return transport.getHost().IsSameAs(hostname, false);
    return reported.IsSameAs(hostname, false) || transport.getPeerAddressString() == hostname;
}

// Requests about one device -----------------------------------------------------------------

void ProtocolHandler::handlePortPowerControl(wxThreadEvent& event)
{
    PortPowerControlPayload request;
    if (!takePayload(event, request) || !isThisConnection(request.connectionId))
        return event.Skip();
    queueRequest(buildPortPowerRequest(request.address, request.on));
    finish(event, AfterSend::PassOn);
}

void ProtocolHandler::handleCustomEvent(wxThreadEvent& event)
{
    AddressConnIdStringPayload request;
    if (!takePayload(event, request) || !isThisConnection(request.connectionId))
        return event.Skip();
    queueRequest(buildTextRequest(MSG_CUSTOM_DEVICE_EVENT, request.string));
    finish(event, AfterSend::PassOn);
}

void ProtocolHandler::handleSetDeviceNickname(wxThreadEvent& event)
{
    SetDeviceNicknamePayload request;
    if (!takePayload(event, request) || !isThisConnection(request.connectionId))
        return event.Skip();
    queueRequest(buildNicknameRequest(request));
    finish(event, AfterSend::PassOn);
}

void ProtocolHandler::handleIgnoreDevice(wxThreadEvent& event)
{
    IgnoreDevicePayload request;
    if (!takePayload(event, request) || !isThisConnection(request.connectionId))
        return event.Skip();
    const uint8_t major = connection.getServerMajor();
    const uint8_t minor = connection.getServerMinor();
    const uint8_t revision = connection.getServerRevision();
    if (takesIgnoreRequests(major, minor, revision)) {
        queueRequest(buildIgnoreRequest(request));
    } else {
        const wxString text = wxString::Format(
            "Only supported with server version 2.4.3 or later.\n\nThis server is version %u.%u.%u", unsigned{major},
            unsigned{minor}, unsigned{revision});
        postEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent(text, 516));
    }
    finish(event, AfterSend::PassOn);
}

void ProtocolHandler::handleUseDeviceWithPassword(wxThreadEvent& event)
{
    // The payload holds a password: nothing of it is logged on any path.
    AddressConnIdStringPayload request;
    if (!takePayload(event, request) || !isThisConnection(request.connectionId))
        return event.Skip();
    noteUseRequest(request.address);
    queueRequest(buildDevicePasswordRequest(request.address, request.string));
    finish(event, AfterSend::End);
}

void ProtocolHandler::handleGetTimeInUse(wxThreadEvent& event)
{
    AddressConnIdStringPayload request;
    if (!takePayload(event, request) || !isThisConnection(request.connectionId))
        return event.Skip();
    queueRequest(buildHeaderOnlyRequest(MSG_GET_TIME_IN_USE, request.address));
    finish(event, AfterSend::End);
}

void ProtocolHandler::handleClaimPort(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (!takePayload(event, request) || !isThisConnection(request.connectionId))
        return event.Skip();
    queueRequest(buildHeaderOnlyRequest(MSG_CLAIM_PORT, request.address));
    finish(event, AfterSend::PassOn);
}

void ProtocolHandler::handleReleasePort(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (!takePayload(event, request) || !isThisConnection(request.connectionId))
        return event.Skip();
    queueRequest(buildHeaderOnlyRequest(MSG_RELEASE_PORT, request.address));
    finish(event, AfterSend::PassOn);
}

void ProtocolHandler::handleDeviceEvent(wxThreadEvent& event)
{
    event.Skip();
    DeviceEvent device;
    if (!takePayload(event, device) || !isThisConnection(device.connectionId))
        return;
    // Only a device with one configuration whose first interface is mass storage can have its
    // configuration descriptor rewritten for a server without USB Attached SCSI.
    if (device.numConfigurations != 1 || device.firstInterfaceClass != 8)
        return;
    setMassStorageDevice(device.address, device.state != 0);
}

// Requests about the server -----------------------------------------------------------------

void ProtocolHandler::handleRenameServer(wxThreadEvent& event)
{
    RenameServerPayload request;
    if (!takePayload(event, request) || !isThisServer(request.serverSerial))
        return event.Skip();
    queueRequest(buildRenameServerRequest(request.serverName));
    finish(event, AfterSend::PassOn);
}

void ProtocolHandler::handleRenameServerByHostnamePort(wxThreadEvent& event)
{
    RenameServerByHostnamePortEvent request;
    if (!takePayload(event, request) || !isThisHostAndPort(request.hostname, request.port))
        return event.Skip();
    queueRequest(buildRenameServerRequest(request.serverName));
    finish(event, AfterSend::PassOn);
}

void ProtocolHandler::handleReverseClientRequest62(wxThreadEvent& event)
{
    ReversePayload request;
    if (!takePayload(event, request) || !isThisServer(request.serverSerial))
        return event.Skip();
    // The port goes out as a signed number, as servers have always received it.
    queueRequest(buildReverseClientMessage(true, request.clientHost, static_cast<int32_t>(request.clientPort)));
    finish(event, AfterSend::PassOn);
}

void ProtocolHandler::handleReverseClientRequest63(wxThreadEvent& event)
{
    ReversePayload request;
    if (!takePayload(event, request) || !isThisServer(request.serverSerial))
        return event.Skip();
    queueRequest(buildReverseClientMessage(false, request.clientHost, static_cast<int32_t>(request.clientPort)));
    finish(event, AfterSend::PassOn);
}

void ProtocolHandler::handleListReverseClients(wxThreadEvent& event)
{
    // One answer is awaited, so only the newest connection to the server is asked.
    StringPayload request;
    if (!takePayload(event, request) || !isThisServer(request.string))
        return event.Skip();
    queueRequest(buildHeaderOnlyRequest(MSG_LIST_REVERSE_CLIENTS, 0));
    finish(event, AfterSend::End);
}

void ProtocolHandler::handleToggleFarreach(wxThreadEvent& event)
{
    ToggleFarreachPayload request;
    if (!takePayload(event, request) || !isThisServer(request.serverSerial))
        return event.Skip();
    queueRequest(buildToggleFarreachRequest(request.on));
    finish(event, AfterSend::PassOn);
}

void ProtocolHandler::handleServerAdminRequest(wxThreadEvent& event)
{
    // The connection id travels as the event's extra long; 0, -1 or anything past 65535 is
    // nobody's.
    const long target = event.GetExtraLong();
    if (target < 1 || target > 65535 || !isThisConnection(static_cast<uint32_t>(target)))
        return event.Skip();
    queueRequest(buildHeaderOnlyRequest(MSG_SERVER_ADMIN_REQUEST, 0));
    finish(event, AfterSend::PassOn);
}

void ProtocolHandler::handleRemoteExecRequest(wxThreadEvent& event)
{
    EncryptedRequest request;
    if (!takePayload(event, request) || !isThisConnection(request.connectionId))
        return event.Skip();
    queueRequest(buildOpaqueRequest(MSG_REMOTE_EXEC_REQUEST, request.data));
    finish(event, AfterSend::PassOn);
}

void ProtocolHandler::handleEncryptedRequest(wxThreadEvent& event)
{
    EncryptedRequest request;
    if (!takePayload(event, request) || !isThisConnection(request.connectionId))
        return event.Skip();
    queueRequest(buildOpaqueRequest(MSG_ENCRYPTED_REQUEST, request.data));
    finish(event, AfterSend::PassOn);
}

void ProtocolHandler::handleServerRequest78(wxThreadEvent& event)
{
    AddressConnIdStringPayload request;
    if (!takePayload(event, request) || !isThisConnection(request.connectionId))
        return event.Skip();
    queueRequest(buildHeaderOnlyRequest(MSG_SERVER_REQUEST_78, 0));
    finish(event, AfterSend::End);
}

void ProtocolHandler::handleServerTextRequest80(wxThreadEvent& event)
{
    AddressConnIdStringPayload request;
    if (!takePayload(event, request) || !isThisConnection(request.connectionId))
        return event.Skip();
    queueRequest(buildTextRequest(MSG_SERVER_TEXT_REQUEST_80, request.string));
    finish(event, AfterSend::End);
}
