// Commands that hand their work to another component as an event and answer at once.

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "ipc/ControlRequest.h"
#include "ipc/IPCServer.h"
#include "ipc/XmlEventCommand.h"

wxString IPCServer::requestClearLog(const ControlRequest&, SyncClass&)
{
    postEvent(EVT_CLEAR_LOG);
    return "OK";
}

wxString IPCServer::requestXmlEvent(const ControlRequest& request, SyncClass&)
{
    return postXmlEvent(request.afterFirstComma());
}
