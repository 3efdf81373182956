#pragma once

// Base of the program's log targets. The logging library delivers every record on the main
// thread (records made on other threads are buffered until then), so the targets need no lock
// of their own except the memory target, which guards its list. Each target clears itself on
// EVT_CLEAR_LOG.

#include <wx/event.h>
#include <wx/log.h>
#include <wx/object.h>
#include <wx/thread.h>

#include "app/EventBus.h"

class CustomLog : public wxLog, public wxObject {
public:
    CustomLog();
    ~CustomLog() override;

    virtual void handleClearLog(wxThreadEvent& event) = 0;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override = 0;

    wxMutex lock;

private:
    // Bound through a forwarding member so that the subclass's override runs.
    void onClearLog(wxThreadEvent& event) { handleClearLog(event); }
    EventBindings bindings;
};

// The text of a record as the UTF-8 bytes the outside world sees, whatever the C locale.
wxCharBuffer logTextUtf8(const wxString& text);
