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

bool ownedByUs(const struct stat& info)
{
    return info.st_uid == ::geteuid();
}

} // namespace

bool PrivateIpcPath::removeForeign(const std::string& path, bool isDirectory)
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

bool PrivateIpcPath::verifyFifo(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0)
        return false;
    if (!S_ISFIFO(info.st_mode) || !ownedByUs(info)) {
        errno = EPERM;
        return false;
    }
    return ::fchmod(fd.get(), 0600) == 0;
}

bool PrivateIpcPath::verifyDirectory(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0)
        return false;
    if (!S_ISDIR(info.st_mode) || !ownedByUs(info)) {
        errno = EPERM;
        return false;
    }
    return ::fchmod(fd.get(), 0700) == 0;
}

bool PrivateIpcPath::ensureFifo(const std::string& path)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0) {
            if (S_ISFIFO(info.st_mode) && ownedByUs(info))
                return verifyFifo(path);
            if (!removeForeign(path, S_ISDIR(info.st_mode)))
                return false;
        } else if (errno != ENOENT) {
            return false;
        }
        if (::mkfifo(path.c_str(), 0600) == 0)
            return verifyFifo(path);
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

bool PrivateIpcPath::ensureDirectory(const std::string& path)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode) && ownedByUs(info))
                return verifyDirectory(path);
            if (!removeForeign(path, S_ISDIR(info.st_mode)))
                return false;
        } else if (errno != ENOENT) {
            return false;
        }
        if (::mkdir(path.c_str(), 0700) == 0)
            return verifyDirectory(path);
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}
