#pragma once

#include "app/Controller.h"
#include "app/EventBus.h"

// The console has no window: every message for the user becomes one log record at message
// level. Main thread only.
class ConsoleController : public Controller {
public:
    ConsoleController(const wxString& logTarget, LocalApplication* application, bool adminMode);

    void start() override;
    void detach() override;

    void handleDisplaySingleMessageBox(wxThreadEvent& event);
    void handleDisplayCoalescableMessageBox(wxThreadEvent& event);

private:
    static void show(const wxThreadEvent& event);
    EventBindings bindings;
};
