#include "net/LookupService.h"

#include "app/EventIds.h"
#include "app/payloads/LookupStateChangePayload.h"
#include "app/payloads/LookupStateControlEvent.h"

LookupService::LookupService(Application* application, const wxString& name, const wxString& description)
    : name(name), application(application), description(description)
{
    bindings.bind(EVT_LOOKUP_CONTROL, &LookupService::onLookupStateControl, this);
}

LookupService::~LookupService() = default;

void LookupService::unbindEvents()
{
    bindings.unbindAll();
}

void LookupService::onLookupStateControl(wxThreadEvent& event)
{
    event.Skip();
    LookupStateControlEvent control;
    if (!takePayload(event, control))
        return;
    if (!control.serviceName.empty() && control.serviceName != name)
        return;
    switch (control.action) {
    case 0:
        start();
        break;
    case 1:
        stop();
        break;
    case 2:
        refresh();
        break;
    default:
        break;
    }
}

void LookupService::announceTransport(Transport* transport, const wxString& serverSerial)
{
    postEvent(EVT_SERVER_FOUND, LookupStateChangePayload(transport, this, serverSerial));
}
