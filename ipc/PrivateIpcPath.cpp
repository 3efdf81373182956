#include "ipc/PrivateIpcPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/UniqueFd.h"

namespace {

// Another process may race us for the path (it can only be root once the path is ours).
constexpr int kAttempts = 3;

// What a private path of one type is: its file type, how it is made and opened, its mode.
struct PathKind {
    mode_t type;
    int (*make)(const char* path, mode_t mode);
    int openFlags;
    mode_t mode;
};

const PathKind kFifo = {S_IFIFO, ::mkfifo, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600};
const PathKind kDirectory = {S_IFDIR, ::mkdir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0700};

bool ownedByUs(const struct stat& info)
{
    return info.st_uid == ::geteuid();
}

bool removeForeign(const std::string& path, bool isDirectory)
{
    if (!isDirectory)
        return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT)
        return true;
    // A directory that another user filled: move it out of the way, it stays theirs.
    char aside[512];
    for (int i = 0; i < 100; ++i) {
        std::snprintf(aside, sizeof aside, "%s.stale.%d.%d", path.c_str(), static_cast<int>(::getpid()), i);
        if (::rename(path.c_str(), aside) == 0)
            return true;
        if (errno != EEXIST && errno != ENOTEMPTY)
            return false;
    }
    return false;
}

// Checked again through a descriptor of the path itself, so a swap after the lstat is caught.
bool verify(const std::string& path, const PathKind& kind)
{
    UniqueFd fd(::open(path.c_str(), kind.openFlags));
    struct stat info;
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0)
        return false;
    if ((info.st_mode & S_IFMT) != kind.type || !ownedByUs(info)) {
        errno = EPERM;
        return false;
    }
    return ::fchmod(fd.get(), kind.mode) == 0;
}

bool ensure(const std::string& path, const PathKind& kind)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0) {
            if ((info.st_mode & S_IFMT) == kind.type && ownedByUs(info))
                return verify(path, kind);
            if (!removeForeign(path, S_ISDIR(info.st_mode)))
                return false;
        } else if (errno != ENOENT) {
            return false;
        }
        if (kind.make(path.c_str(), kind.mode) == 0)
            return verify(path, kind);
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

} // namespace

bool PrivateIpcPath::ensureFifo(const std::string& path)
{
    return ensure(path, kFifo);
}

bool PrivateIpcPath::ensureDirectory(const std::string& path)
{
    return ensure(path, kDirectory);
}
