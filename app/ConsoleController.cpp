/*
 * Turns both kinds of message-box event into one log message each, because the console has no
 * window. start does nothing, and detach removes the two bindings.
 */
#include "app/ConsoleController.h"

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/payloads/MessageBoxEvent.h"

ConsoleController::ConsoleController(const wxString& logTarget, LocalApplication* application, bool adminMode)
    : Controller(logTarget, application, adminMode)
{
    bindings.bind(EVT_DISPLAY_SINGLE_MESSAGE_BOX, &ConsoleController::handleDisplaySingleMessageBox, this);
    bindings.bind(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, &ConsoleController::handleDisplayCoalescableMessageBox, this);
}

void ConsoleController::start()
{
}

void ConsoleController::detach()
{
    bindings.unbindAll();
}

void ConsoleController::show(const wxThreadEvent& event)
{
    MessageBoxEvent box;
    // An event without a MessageBoxEvent payload is dropped and leaves no log record.
    if (!takePayload(event, box))
        return;
    // Server texts reach this point: they are data, never a format.
    wxLogMessage("%s", box.message);
}

void ConsoleController::handleDisplaySingleMessageBox(wxThreadEvent& event)
{
    show(event);
}

void ConsoleController::handleDisplayCoalescableMessageBox(wxThreadEvent& event)
{
    show(event);
}
