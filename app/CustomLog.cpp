/*
 * Binds the clear-log event only when an application object exists, and converts record text to
 * UTF-8, returning empty text when the conversion fails.
 */
#include "app/CustomLog.h"

#include "app/EventIds.h"

CustomLog::CustomLog()
{
    if (wxTheApp)
        bindings.bind(EVT_CLEAR_LOG, &CustomLog::onClearLog, this);
}

CustomLog::~CustomLog() = default;

wxCharBuffer logTextUtf8(const wxString& text)
{
    wxCharBuffer utf8 = text.utf8_str();
    return utf8.data() ? utf8 : wxCharBuffer("");
}
