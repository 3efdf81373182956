#include <wx/log.h>
#include <wx/thread.h>

#include "app/LocalApplication.h"
#include "app/payloads/GetPasswordPayload.h"

// The console cannot ask anybody: release the waiting thread at once with no password.
void LocalApplication::handleSynchronousGetPassword(wxThreadEvent& event)
{
    GetPasswordPayload request;
    if (!takePayload(event, request) || !request.mutex || !request.condition || !request.done)
        return;
    // Asked once per TLS connect, and reverse TLS peers connect as often as they like.
    serverLines.log(wxLOG_Message, "Unable to get password with no GUI");
    wxMutexLocker lock(*request.mutex);
    *request.done = true;
    request.condition->Signal();
}
