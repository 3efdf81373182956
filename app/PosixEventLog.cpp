#include "app/PosixEventLog.h"

#include <syslog.h>

#include <cstdio>
#include <ctime>

#include "app/AppInfo.h"
#include "app/PlatformBlock.h"

PosixEventLog::PosixEventLog()
{
    openlog(kAppTitle, LOG_CONS, 0);
}

void PosixEventLog::handleClearLog(wxThreadEvent&)
{
    // The system log is not ours to clear.
}

void PosixEventLog::DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&)
{
    // UTF-8 rather than the locale's encoding: in the C locale a server name with an accent
    // would otherwise turn the whole record into an empty line.
    wxCharBuffer text = logTextUtf8(message);
    if (platformBlock.isAndroid != 1) {
        syslog(LOG_ALERT, "%s", text.data());
        return;
    }
    char stamp[1000] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local))
        strftime(stamp, sizeof stamp, "%c", &local);
    std::fprintf(stdout, "%s: %s\n", stamp, text.data());
}
