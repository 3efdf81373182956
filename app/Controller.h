#pragma once

#include <wx/event.h>
#include <wx/string.h>

class LocalApplication;

// The front end: shows the messages that components post for the user.
class Controller : public wxEvtHandler {
public:
    Controller(const wxString& logTarget, LocalApplication* application, bool adminMode)
        : logTarget(logTarget), application(application), adminMode(adminMode)
    {
    }

    // Called once by start-up after the connection manager exists.
    virtual void start() = 0;
    // Removes the bindings the constructor made.
    virtual void detach() = 0;

protected:
    wxString logTarget;
    LocalApplication* application;
    bool adminMode;
};
