#include "app/FileCustomLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <wx/datetime.h>

#include "app/EventIds.h"
#include "app/Translation.h"
#include "app/payloads/MessageBoxEvent.h"

namespace {

wxString timeStamp()
{
    return wxDateTime::Now().Format("%Y-%m-%d %H:%M:%S");
}

bool writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Opens path for appending without following a symlink at its last element. A file made here
// gets exactly 0640 whatever the umask; an existing one keeps the mode its owner gave it.
int openForAppend(const wxString& path)
{
    wxCharBuffer name = path.fn_str();
    if (!name.data() || name.length() == 0) {
        errno = ENOENT;
        return -1;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(name.data(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd >= 0) {
            ::fchmod(fd, 0640);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = ::open(name.data(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        // Removed between the two calls: create it again.
        if (fd >= 0 || errno != ENOENT)
            return fd;
    }
    return -1;
}

void writeToStderr(const wxString& line)
{
    std::fprintf(stderr, "%s\n", logTextUtf8(line).data());
    std::fflush(stderr);
}

} // namespace

const char* fileLogTag(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError:
        return "FATAL :";
    case wxLOG_Error:
        return "ERROR :";
    case wxLOG_Warning:
        return "WARN  :";
    default:
        return "INFO  :";
    }
}

FileCustomLog::FileCustomLog(const wxString& path) : path(path)
{
    openLogFile();
}

FileCustomLog::~FileCustomLog()
{
    closeFile();
}

void FileCustomLog::closeFile()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void FileCustomLog::openLogFile()
{
    closeFile();
    // The path comes from the command line of a process that runs as root: never follow a
    // link planted there, and keep the log from other users.
    int opened = openForAppend(path);
    if (opened < 0) {
        int error = errno;
        wxString text = wxString::Format(translateKey("LOGFILE_OPEN_ERROR_MSG"), path, wxString::Format("%i", error));
        postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(text, 0x204));
        return;
    }
    fd = opened;
    writeLine(timeStamp() + " INFO  :Log Started");
}

bool FileCustomLog::writeLine(const wxString& line)
{
    wxCharBuffer text = logTextUtf8(line);
    bool ok = writeAll(fd, text.data(), text.length()) && writeAll(fd, "\n", 1);
    ::fdatasync(fd);
    return ok;
}

void FileCustomLog::DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&)
{
    wxString line = timeStamp() + " " + fileLogTag(level) + message;
    if (fd < 0 || writing) {
        writeToStderr(line);
        return;
    }
    writing = true;
    if (!writeLine(line))
        writeToStderr(line);
    writing = false;
}

void FileCustomLog::handleClearLog(wxThreadEvent&)
{
    closeFile();
    wxCharBuffer name = path.fn_str();
    if (name.data() && ::unlink(name.data()) != 0 && errno != ENOENT)
        writeToStderr(wxString::Format("Could not remove the log file %s (%s)", path, std::strerror(errno)));
    openLogFile();
}
