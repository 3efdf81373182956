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
    wxLogMessage("Unable to get password with no GUI");
    wxMutexLocker lock(*request.mutex);
    *request.done = true;
    request.condition->Signal();
}
