// Device-use handlers whose behaviour comes with the client driver and the device-use rules.
// Until then each one only checks that its event carries the data its id is defined with.

#include "app/LocalApplication.h"

#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/BindAckEvent.h"
#include "app/payloads/ClearAutoUsePayload.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/StringPayload.h"
#include "app/payloads/ToggleAutoUsePayload.h"
#include "app/payloads/UnbindAckEvent.h"

namespace {

// takePayload's result is ignored and the taken payload is dropped on return. The event's data is
// only taken out and checked against T, never acted on.
template <class T>
void checkOnly(const wxThreadEvent& event)
{
    T payload;
    takePayload(event, payload);
}

} // namespace

// The four per-scope auto-use toggles share ToggleAutoUsePayload; the "All" toggle below takes
// none.
void LocalApplication::handleToggleAutoUseDevicePort(wxThreadEvent& e) { checkOnly<ToggleAutoUsePayload>(e); }
void LocalApplication::handleToggleAutoUseDevice(wxThreadEvent& e) { checkOnly<ToggleAutoUsePayload>(e); }
void LocalApplication::handleToggleAutoUsePort(wxThreadEvent& e) { checkOnly<ToggleAutoUsePayload>(e); }
void LocalApplication::handleToggleAutoUseHub(wxThreadEvent& e) { checkOnly<ToggleAutoUsePayload>(e); }
// These three handlers, this one, handleAutoUseHubRequest and handleStopUsingAllLocal, have empty
// bodies and never touch their event's payload.
void LocalApplication::handleToggleAutoUseAll(wxThreadEvent&) {}
void LocalApplication::handleUseDeviceRequest(wxThreadEvent& e) { checkOnly<QualifiedAddressPayload>(e); }
void LocalApplication::handlePresaveDevicePassword(wxThreadEvent& e) { checkOnly<AddressConnIdStringPayload>(e); }
void LocalApplication::handleBindAck(wxThreadEvent& e) { checkOnly<BindAckEvent>(e); }
void LocalApplication::handleUnbindAck(wxThreadEvent& e) { checkOnly<UnbindAckEvent>(e); }
// Every auto-use request except the hub one is addressed by a QualifiedAddressPayload.
void LocalApplication::handleAutoUseDevicePortRequest(wxThreadEvent& e) { checkOnly<QualifiedAddressPayload>(e); }
void LocalApplication::handleAutoUsePortRequest(wxThreadEvent& e) { checkOnly<QualifiedAddressPayload>(e); }
void LocalApplication::handleAutoUseHubRequest(wxThreadEvent&) {}
void LocalApplication::handleAutoUseDeviceRequest(wxThreadEvent& e) { checkOnly<QualifiedAddressPayload>(e); }
void LocalApplication::handleStopUsingDevice(wxThreadEvent& e) { checkOnly<QualifiedAddressPayload>(e); }
void LocalApplication::handleDeviceBound(wxThreadEvent& e) { checkOnly<QualifiedAddressPayload>(e); }
void LocalApplication::storeCustomEventHandler(wxThreadEvent& e) { checkOnly<AddressConnIdStringPayload>(e); }
void LocalApplication::handleCustomEvent(wxThreadEvent& e) { checkOnly<AddressConnIdStringPayload>(e); }
void LocalApplication::handleClearAutoUse(wxThreadEvent& e) { checkOnly<ClearAutoUsePayload>(e); }
// Stopping every device is addressed by a StringPayload, while the local variant further down
// takes nothing.
void LocalApplication::handleStopUsingAll(wxThreadEvent& e) { checkOnly<StringPayload>(e); }
void LocalApplication::handleStopUsingAllLocal(wxThreadEvent&) {}
void LocalApplication::handlePowerCyclePort(wxThreadEvent& e) { checkOnly<QualifiedAddressPayload>(e); }
