#include "driver/DriverDebugLevel.h"

#include <errno.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <wx/log.h>

#include "app/SystemError.h"
#include "app/UniqueFd.h"
#include "app/payloads/SetDebugLevelPayload.h"

int writeUsbfsSnoop(bool on, const wxString& sysfsRoot)
{
    const wxString path = sysfsRoot + kUsbfsSnoopPath;
    const char* text = on ? "Y\n" : "N\n";
    // No O_CREAT: a kernel without the parameter has no such file, and none is made. No shell
    // either: the path and the text are fixed, nothing from outside reaches a command line.
    UniqueFd fd(::open(path.fn_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return errno;
    const size_t length = std::strlen(text);
    ssize_t written;
    do
        written = ::write(fd.get(), text, length);
    while (written < 0 && errno == EINTR);
    if (written < 0)
        return errno;
    // The kernel takes a parameter's value in one write, or refuses it there.
    return static_cast<size_t>(written) == length ? 0 : EIO;
}

wxString debugMarkerText(bool on, const wxString& startTime)
{
    return wxString::Format("vevo debug %s %s, %d", on ? "on" : "off", startTime, on ? 1 : 0);
}

bool setDriverDebugLevel(const SetDebugLevelPayload& level, const wxString& sysfsRoot)
{
    // The same priority the system's logger tool gives a line by default.
    syslog(LOG_USER | LOG_NOTICE, "%s", debugMarkerText(level.on, level.startTime).utf8_str().data());

    const int error = writeUsbfsSnoop(level.on, sysfsRoot);
    if (error == 0)
        return true;
    const wxString reason = systemErrorText(error);
    // Standard error as well: a foreground client's user sees it whatever the log target.
    std::fprintf(stderr, "Error %d setting driver debug level, %s", error, reason.utf8_str().data());
    std::fflush(stderr);
    wxLogError("Error %d setting driver debug level, %s (%s)", error, reason, sysfsRoot + kUsbfsSnoopPath);
    return false;
}
