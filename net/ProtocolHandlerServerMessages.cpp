// The handlers that turn a server's messages into application events, and the two transfer
// replies that are rewritten before the client driver gets them. All run on the receive
// thread; dispatchMessage has already checked that each payload holds the fields its handler
// always reads.

#include <algorithm>

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/Translation.h"
#include "app/payloads/BindAckEvent.h"
#include "app/payloads/DeviceEvent.h"
#include "app/payloads/GetTimeInUseAckPayload.h"
#include "app/payloads/ListReverseClientsAckPayload.h"
#include "app/payloads/MessageBoxEvent.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/RemoteExecResponse.h"
#include "app/payloads/ServerConfigChangedEvent.h"
#include "app/payloads/StartServerAdminPayload.h"
#include "app/payloads/UnbindAckEvent.h"
#include "net/Connection.h"
#include "net/PayloadView.h"
#include "net/ProtocolHandler.h"
#include "net/ServerMessages.h"
#include "net/ServerRequests.h"
#include "net/Transport.h"

namespace {

constexpr int32_t kStyleError = 0x204;
constexpr int32_t kStyleInformation = 0x804;

int32_t bindErrorCode(int32_t status)
{
    switch (status) {
    case 1:
        return 0;
    case -1:
        return 1;
    case -7:
        return 6;
    case -8:
        return 7;
    default:
        return 4;
    }
}

} // namespace

void ProtocolHandler::handleDeviceMsg(MsgPtr message)
{
    DeviceEvent device;
    readDeviceInfo(*message, device);
    const ConnectionFacts facts = connection.facts();
    device.connectionId = connection.getConnectionId();
    device.serverSerial = facts.serverSerial;
    device.serverName = facts.serverName;
    device.serverInterfaceName = facts.interfaceName;
    device.connectionUUID = facts.uuid;
    postEvent(EVT_DEVICE_STATE, device);
}

void ProtocolHandler::handleBindAckMsg(MsgPtr message)
{
    const int32_t status = PayloadView(*message).les32(0);
    const uint32_t address = message->deviceAddress;
    const uint16_t connectionId = connection.getConnectionId();
    // Any answer settles the use request; a device nobody asked for is not attached (a server
    // could otherwise plant a keyboard here) but given back at once.
    if (!takeUseRequest(address)) {
        peerLog.log(wxLOG_Error,
                    "Bind acknowledgement of connection %u for device %u refused: this client did not ask to use it",
                    unsigned{connectionId}, address);
        if (status == 1)
            queueRequest(buildHeaderOnlyRequest(MSG_STOP_USING_DEVICE, address));
        return;
    }
    // The server says the device is already bound to this client: nothing to attach.
    if (status == -6)
        postEvent(EVT_DEVICE_BOUND, QualifiedAddressPayload(address, connectionId));
    else
        postEvent(EVT_BIND_ACK, BindAckEvent(address, connectionId, bindErrorCode(status)));
    if (status == 1)
        forwardToDriver(std::move(message));
}

void ProtocolHandler::handleUnbindAckMsg(MsgPtr message)
{
    const int32_t status = PayloadView(*message).les32(0);
    const uint32_t address = message->deviceAddress;
    if (status < 0) {
        postMessageBox(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, "There was an error unsharing this device", kStyleError);
        return;
    }
    forwardToDriver(std::move(message));
    postEvent(EVT_UNBIND_ACK, UnbindAckEvent(address, connection.getConnectionId(), status));
}

void ProtocolHandler::handleServerCoalescableMessageBox(MsgPtr message)
{
    const wxString text = translateKey(PayloadView(*message).localText(0));
    const Transport& transport = *connection.getTransport();
    // The server's text is data in the format, never the format itself.
    const wxString shown = wxString::Format("%s (%s:%d)", text, transport.getHost(), transport.getPort());
    postMessageBox(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, shown, kStyleInformation);
}

void ProtocolHandler::handleServerMessageBox(MsgPtr message)
{
    const wxString text = PayloadView(*message).localText(kServerMessageBoxTextOffset);
    postMessageBox(EVT_DISPLAY_SINGLE_MESSAGE_BOX, text, kStyleInformation);
}

void ProtocolHandler::postMessageBox(int id, const wxString& text, int32_t style)
{
    // The console shows a message box as a log line: the server must not decide how many.
    unsigned long suppressed = 0;
    if (peerLog.admit("Server message box", suppressed))
        postEvent(id, MessageBoxEvent(text + RateLimitedLog::suppressedSuffix(suppressed), style));
}

void ProtocolHandler::handleServerConfigChangedMsg(MsgPtr message)
{
    ServerConfigChangedEvent changed;
    readServerConfigChanged(*message, changed);
    changed.connectionId = connection.getConnectionId();
    postEvent(EVT_SERVER_CONFIG_CHANGED, changed);
}

void ProtocolHandler::handlePowerPortAck(MsgPtr message)
{
    peerLog.log(wxLOG_Message, "Change port power returned %d", int{PayloadView(*message).les32(0)});
}

void ProtocolHandler::handleStartServerAdmin(MsgPtr message)
{
    postEvent(EVT_SERVER_ADMIN_START,
              StartServerAdminPayload(msgPayload(message.get()), message->payloadLength,
                                      connection.getConnectionId(), connection.facts().serverName));
}

void ProtocolHandler::handleRemoteExecResponse(MsgPtr message)
{
    postEvent(EVT_REMOTE_EXEC_RESPONSE, RemoteExecResponse(msgPayload(message.get()), message->payloadLength));
}

void ProtocolHandler::handleListReverseClientsAck(MsgPtr message)
{
    // The control request waiting for this answer recognises it by the serial.
    postEvent(EVT_LIST_REVERSE_CLIENTS_ACK,
              ListReverseClientsAckPayload(connection.getServerSerial(), PayloadView(*message).utf8Text(0)));
}

void ProtocolHandler::handleServerText(MsgPtr message)
{
    postStringEvent(EVT_SERVER_TEXT, PayloadView(*message).utf8Text(0));
}

void ProtocolHandler::handleGetTimeInUseAck(MsgPtr message)
{
    postEvent(EVT_GET_TIME_IN_USE_ACK, GetTimeInUseAckPayload(message->deviceAddress, connection.getConnectionId(),
                                                              PayloadView(*message).le64(0)));
}

void ProtocolHandler::handleRemoteUseDevice(MsgPtr message)
{
    postEvent(EVT_USE_DEVICE, QualifiedAddressPayload(message->deviceAddress, connection.getConnectionId()));
}

void ProtocolHandler::handleIsoAckMsg(MsgPtr message)
{
    const IsoRebuildResult result = rebuildCompactIsoAck(message);
    if (result != IsoRebuildResult::Ok) {
        const PayloadView p(*message);
        peerLog.log(wxLOG_Error,
                    "Compact isochronous reply of connection %u for device %u dropped: %s (%u payload bytes, %u "
                    "packed)",
                    unsigned{connection.getConnectionId()}, message->deviceAddress, isoRebuildText(result),
                    message->payloadLength, p.le32(0));
        return;
    }
    forwardToDriver(std::move(message));
}

void ProtocolHandler::handleCtrlTransferAck(MsgPtr message)
{
    const PayloadView p(*message);
    // dispatchMessage drops shorter replies; the walk below relies on it.
    if (p.size() < kCtrlTransferAckMinLength)
        return;
    if (p.les32(8) < 0 || !isConfigDescriptorReply(*message) || !isMassStorageDevice(message->deviceAddress) ||
        connection.facts().uaspSupported != 0) {
        forwardToDriver(std::move(message));
        return;
    }
    // The reply's own length may claim more than it carries: only the carried bytes are walked.
    const size_t carried = p.size() - kCtrlTransferAckMinLength;
    const size_t n = std::min<size_t>(p.le32(12), carried);
    const size_t changed = hideUaspInterfaces(msgPayload(message.get()) + kCtrlTransferAckMinLength, n);
    for (size_t i = 0; i < changed; ++i)
        peerLog.log(wxLOG_Message, "Skipping UASP for device %u because server doesnt support it",
                    message->deviceAddress);
    forwardToDriver(std::move(message));
}
