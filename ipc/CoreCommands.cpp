// The commands that start-up and shutdown rely on.

#include "app/AppInfo.h"
#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/payloads/AppExitRequestPayload.h"
#include "ipc/ControlRequest.h"
#include "ipc/IPCServer.h"

wxString IPCServer::requestExit(const ControlRequest&, SyncClass&)
{
    // The payload flag is false for this request; the exit itself is left to whatever handles
    // EVT_APP_EXIT_REQUEST.
    postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(false));
    return "OK";
}

wxString IPCServer::answerIsService(const ControlRequest&, SyncClass&)
{
    // Answered from runningAsService, as TRUE or FALSE in upper case like the other yes-no
    // answers.
    return runningAsService ? "TRUE" : "FALSE";
}

wxString IPCServer::requestShow(const ControlRequest&, SyncClass&)
{
    postEvent(EVT_SHOW);
    return "OK";
}

wxString IPCServer::answerVersion(const ControlRequest&, SyncClass&)
{
    return kAppVersion;
}

wxString IPCServer::requestDeleteConfigOnExit(const ControlRequest&, SyncClass&)
{
    application->deleteConfigOnExit = true;
    return "OK";
}
