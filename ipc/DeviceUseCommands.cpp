// The commands that use and release devices, switch auto-use rules and send custom events.

#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/TextReaders.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/ClearAutoUsePayload.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/StringPayload.h"
#include "ipc/ControlRequest.h"
#include "ipc/IPCServer.h"
#include "ipc/ListenFor.h"

namespace {

// The answer of USE, the three auto-use address commands and CUSTOM EVENT when the address does
// not parse.
const char* const kInvalidAddress = "ERROR: Invalid address";
// STOP USING spells it with a small letter.
const char* const kInvalidAddressLower = "ERROR: invalid address";

} // namespace

// Answers "OK" once the event is posted, but processRequest then holds that answer back until the
// device is reported in use by this client or the wait times out, since the waiter travels with
// the request.
wxString IPCServer::requestUse(const ControlRequest& request, SyncClass& sync)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!parseQualifiedAddress(request.a1(), address, connectionId))
        return kInvalidAddress;
    // Both forms need the driver; the one with a password goes to the server directly, so it
    // is made here. Without it the device could never be attached: no request goes out.
    if (!application->getClientDriver())
        return "FAILED";
    // The waiter is registered before the event is posted, so any device-state event the use
    // brings is handled with the waiter already listed.
    addListenFor(sync, address, connectionId, ListenFor::kUntilInUse);
    wxString password = request.a2();
    if (password.empty())
        postEvent(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
    else
        postEvent(EVT_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(address, connectionId, password));
    return "OK";
}

// Like USE, but with no driver check and a waiter that ends when the device is reported not in use
// by anyone.
wxString IPCServer::requestStopUsing(const ControlRequest& request, SyncClass& sync)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!parseQualifiedAddress(request.a1(), address, connectionId))
        return kInvalidAddressLower;
    addListenFor(sync, address, connectionId, ListenFor::kUntilNotInUse);
    postEvent(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(address, connectionId));
    return "OK";
}

wxString IPCServer::requestStopUsingAll(const ControlRequest& request, SyncClass&)
{
    // The argument goes unchecked and may be empty; whatever reads the event decides what it
    // names.
    postEvent(EVT_STOP_USING_ALL, StringPayload(request.a1()));
    return "OK";
}

wxString IPCServer::requestStopUsingAllLocal(const ControlRequest&, SyncClass&)
{
    postEvent(EVT_STOP_USING_ALL_LOCAL);
    return "OK";
}

wxString IPCServer::requestToggleAutoUseAll(const ControlRequest&, SyncClass&)
{
    postEvent(EVT_TOGGLE_AUTO_USE_ALL);
    return "OK";
}

wxString IPCServer::requestAutoUseHub(const ControlRequest& request, SyncClass&)
{
    // Only blanks at the ends are trimmed; a server name is not checked against the known servers
    // here.
    postStringEvent(EVT_AUTO_USE_HUB_REQUEST, trimBlanks(request.a1()));
    return "OK";
}

// Shared by the three auto-use address commands: they differ only by the event they post, and none
// registers a waiter, so their "OK" is sent at once.
wxString IPCServer::requestAutoUseByAddress(const wxString& addressText, int eventId)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!parseQualifiedAddress(addressText, address, connectionId))
        return kInvalidAddress;
    postEvent(eventId, QualifiedAddressPayload(address, connectionId));
    return "OK";
}

wxString IPCServer::requestAutoUsePort(const ControlRequest& request, SyncClass&)
{
    return requestAutoUseByAddress(request.a1(), EVT_AUTO_USE_PORT_REQUEST);
}

wxString IPCServer::requestAutoUseDevice(const ControlRequest& request, SyncClass&)
{
    return requestAutoUseByAddress(request.a1(), EVT_AUTO_USE_DEVICE_REQUEST);
}

wxString IPCServer::requestAutoUseDevicePort(const ControlRequest& request, SyncClass&)
{
    return requestAutoUseByAddress(request.a1(), EVT_AUTO_USE_DEVICE_PORT_REQUEST);
}

wxString IPCServer::requestClearAutoUse(const ControlRequest&, SyncClass&)
{
    // No argument is read; the payload always carries "*".
    postEvent(EVT_CLEAR_AUTO_USE, ClearAutoUsePayload("*"));
    return "OK";
}

wxString IPCServer::requestCustomEvent(const ControlRequest& request, SyncClass&)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!parseQualifiedAddress(request.a1(), address, connectionId))
        return kInvalidAddress;
    // The event text is passed as it arrives, an empty one included.
    postEvent(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(address, connectionId, request.a2()));
    return "OK";
}
