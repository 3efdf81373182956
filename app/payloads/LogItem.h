#pragma once

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

// One record kept by the in-memory log target.
class LogItem : public wxObject {
public:
    LogItem() = default;
    LogItem(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info)
        : level(level), message(message), info(info)
    {
    }

    wxLogLevel level = wxLOG_Message;
    wxString message;
    wxLogRecordInfo info;
};
