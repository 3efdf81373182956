#include "app/use/DebugLogExtract.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/SystemError.h"
#include "app/UniqueFd.h"
#include "driver/DriverDebugLevel.h"

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

wxString failedOn(const wxString& what, const wxString& path, int error)
{
    return wxString::Format("%s %s (%s)", what, path, systemErrorText(error));
}

// A fresh file of our own at path: whatever is there (an old extract, or a link someone
// planted in the shared directory) is removed, not followed, and O_EXCL makes sure no file
// created in between is written instead.
UniqueFd createFresh(const wxString& path, int& error)
{
    const wxCharBuffer name = path.fn_str();
    if (::unlink(name) != 0 && errno != ENOENT) {
        error = errno;
        return UniqueFd();
    }
    UniqueFd fd(::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() || ::fchmod(fd.get(), 0600) != 0) {
        error = errno;
        return UniqueFd();
    }
    return fd;
}

bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads a file line by line, each with its line end; the buffer is reused across lines.
class LineReader {
public:
    explicit LineReader(FILE* file) : file(file) {}
    ~LineReader() { std::free(buffer); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // False at the end of the file or on a read error.
    bool next(std::string& line)
    {
        ssize_t length = ::getline(&buffer, &capacity, file);
        if (length < 0)
            return false;
        line.assign(buffer, static_cast<size_t>(length));
        return true;
    }

private:
    FILE* file;
    char* buffer = nullptr;
    size_t capacity = 0;
};

} // namespace

DebugLogExtract::Result DebugLogExtract::write(const wxString& systemLogPath, const wxString& extractPath,
                                               const wxString& startTime)
{
    Result result;
    // Made first, so that an old run's extract never stands for this one.
    int error = 0;
    UniqueFd out = createFresh(extractPath, error);
    if (!out.valid()) {
        result.failure = failedOn("cannot create", extractPath, error);
        return result;
    }
    FilePtr log(std::fopen(systemLogPath.fn_str(), "re"));
    if (!log) {
        result.failure = failedOn("cannot read", systemLogPath, errno);
        return result;
    }

    // Markers are compared as bytes: the log file is UTF-8 or plain ASCII, the markers ASCII.
    const std::string startMarker(debugMarkerText(true, startTime).utf8_str());
    const std::string endMarker(debugMarkerText(false, startTime).utf8_str());
    bool inRun = false;
    std::string line;
    LineReader reader(log.get());
    while (reader.next(line)) {
        if (!inRun && line.find(startMarker) == std::string::npos)
            continue;
        inRun = true;
        if (!writeAll(out.get(), line)) {
            result.failure = failedOn("cannot write", extractPath, errno);
            return result;
        }
        ++result.lines;
        if (result.lines > 1 && line.find(endMarker) != std::string::npos)
            break;
    }
    if (std::ferror(log.get())) {
        result.failure = failedOn("cannot read", systemLogPath, errno);
        return result;
    }
    if (!inRun) {
        result.failure = "the start of the debug run is not in " + systemLogPath;
        return result;
    }
    if (::close(out.release()) != 0) {
        result.failure = failedOn("cannot write", extractPath, errno);
        return result;
    }
    result.ok = true;
    return result;
}
