#pragma once

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

// A record added to the in-memory log target, announced on the bus.
class LogItemEvent : public wxObject {
public:
    LogItemEvent() = default;
    LogItemEvent(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info)
        : level(level), message(message), info(info)
    {
    }

    wxLogLevel level = wxLOG_Message;
    wxString message;
    wxLogRecordInfo info;
};
