#pragma once

#include <wx/app.h>

// Runs the handlers of every event queued on the application object so far, including the
// events those handlers queue, until the queue is empty.
inline void dispatchPending()
{
    for (int round = 0; round < 1000 && wxTheApp->HasPendingEvents(); ++round)
        wxTheApp->ProcessPendingEvents();
}
