/*
 * Keeps each log record in items under lock and posts it as EVT_LOG_ITEM; a clear empties items
 * and posts EVT_LOG_CLEARED.
 */
#include "app/MemoryCustomLog.h"

#include "app/EventIds.h"
#include "app/payloads/LogItemEvent.h"

void MemoryCustomLog::DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info)
{
    wxMutexLocker guard(lock);
    items.emplace_back(level, message, info);
    // Posting while still holding lock keeps the announcements in the order items changed.
    postEvent(EVT_LOG_ITEM, LogItemEvent(level, message, info));
}

void MemoryCustomLog::handleClearLog(wxThreadEvent&)
{
    wxMutexLocker guard(lock);
    items.clear();
    postEvent(EVT_LOG_CLEARED);
}

size_t MemoryCustomLog::size()
{
    wxMutexLocker guard(lock);
    return items.size();
}
