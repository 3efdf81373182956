/*
 * Fills the global platformBlock with the paths of the request and response pipes. It zeroes the
 * block, sets the /tmp defaults, then switches to the /data/data paths and sets isAndroid when the
 * kernel version mentions Android in any letter case or a /data/data directory exists. When uname
 * fails it prints a warning and keeps the defaults.
 */
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/PlatformBlock.h"

PlatformBlock platformBlock;

namespace {

bool isDirectory(const char* path)
{
    struct stat info;
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

void copyPath(char (&target)[64], const char* path)
{
    // snprintf cuts a longer path to 63 bytes and always ends it with a zero.
    std::snprintf(target, sizeof target, "%s", path);
}

} // namespace

void initPlatform()
{
    std::memset(&platformBlock, 0, sizeof platformBlock);
    copyPath(platformBlock.requestPath, "/tmp/vedizuda");
    copyPath(platformBlock.responsePath, "/tmp/vedizuda_response");

    struct utsname name;
    if (::uname(&name) != 0) {
        int error = errno;
        std::fprintf(stderr, "Warning, error %d (%s) calling uname, using platform defaults", error,
                     std::strerror(error));
        return;
    }
    std::string version = name.version;
    // Uppercased so that "android" or "Android" in the version matches "ANDROID".
    for (char& c : version)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (version.find("ANDROID") != std::string::npos || isDirectory("/data/data")) {
        platformBlock.isAndroid = 1;
        copyPath(platformBlock.requestPath, "/data/data/vedizuda_ipc");
        copyPath(platformBlock.responsePath, "/data/data/vedizuda_ipc_response");
    }
}
