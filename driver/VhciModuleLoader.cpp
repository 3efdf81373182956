/*
 * Checks the sysfs platform driver tree for a vhci_hcd entry and, when there is none, tries to
 * bring the driver in. It first runs the system's modprobe and checks again. If the entry is still
 * missing and both Android module files exist, it loads usbip-core and then vhci-hcd directly with
 * finit_module. Each module file is opened without following a final symlink and checked on its
 * open descriptor before it is loaded. Load failures go both to the application's response output
 * and to the log.
 */
#include "driver/VhciModuleLoader.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <wx/log.h>

#include "app/LocalApplication.h"

namespace {

// The sysfs driver tree is shallow; the bound keeps a looping tree from running away.
constexpr int kMaxDepth = 8;

bool presentBelow(const std::string& directory, int depth)
{
    // Depth counts directory levels below driversRoot; anything past kMaxDepth is not looked at
    // and counts as absent.
    if (depth > kMaxDepth)
        return false;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (!found) {
        struct dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        // Skips ".", ".." and any other name starting with a dot.
        if (entry->d_name[0] == '.')
            continue;
        std::string path = directory + "/" + entry->d_name;
        struct stat info;
        // lstat does not follow links, so a symlink counts as a non-directory and is matched by
        // its name; the recursion never enters a linked directory.
        if (::lstat(path.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode))
            found = presentBelow(path, depth + 1);
        else
            found = ::fnmatch("vhci_hcd*", entry->d_name, 0) == 0;
    }
    ::closedir(dir);
    return found;
}

const char* modprobePath()
{
    // The first executable candidate in this fixed order is used; PATH is not searched.
    for (const char* candidate : {"/sbin/modprobe", "/usr/sbin/modprobe", "/bin/modprobe", "/usr/bin/modprobe"})
        if (::access(candidate, X_OK) == 0)
            return candidate;
    return nullptr;
}

// Runs "modprobe vhci-hcd" without a shell; its exit status says whether it worked.
bool runModprobe()
{
    const char* path = modprobePath();
    if (!path) {
        std::fprintf(stderr, "Error %d modprobing vhci, %s", ENOENT, std::strerror(ENOENT));
        return false;
    }
    pid_t child = ::fork();
    if (child < 0) {
        int error = errno;
        std::fprintf(stderr, "Error %d modprobing vhci, %s", error, std::strerror(error));
        return false;
    }
    if (child == 0) {
        // The child runs modprobe directly with this argv; if execv returns, exit code 127 makes
        // the parent's check fail.
        char* const argv[] = {const_cast<char*>("modprobe"), const_cast<char*>("vhci-hcd"), nullptr};
        ::execv(path, argv);
        ::_exit(127);
    }
    int status = 0;
    // Waits for this child only, retrying while a signal interrupts the wait.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void answerAndLog(LocalApplication& application, const wxString& text)
{
    application.responseOutputter(text);
    wxLogError("%s", text);
}

// A module file is loaded only when nobody but root could have written it.
bool trustworthyModule(const char* path, int fd, LocalApplication& application)
{
    struct stat info;
    // The checks run on the open descriptor, so the file tested is the one finit_module later
    // loads, even if the path is replaced in between.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH))) {
        answerAndLog(application, wxString::Format("Refusing to load driver %s: it must be a file owned by root and "
                                                   "writable by nobody else",
                                                   path));
        return false;
    }
    return true;
}

bool loadModule(const char* path, LocalApplication& application)
{
    // O_NOFOLLOW makes open fail when the last path component is a symlink.
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        answerAndLog(application, wxString::Format("Failed to load driver %s, %d (%s)", path, error, std::strerror(error)));
        answerAndLog(application, wxString::Format("Cannot read '%s': %s", path, std::strerror(error)));
        return false;
    }
    if (!trustworthyModule(path, fd, application)) {
        ::close(fd);
        return false;
    }
    // No module parameters are passed; errno is saved before close can change it.
    long result = ::syscall(SYS_finit_module, fd, "", 0);
    int error = errno;
    ::close(fd);
    // EEXIST means the module is already loaded, which counts as success.
    if (result == 0 || error == EEXIST)
        return true;
    const char* reason = std::strerror(error);
    switch (error) {
    case ENOEXEC:
        reason = "Invalid module format";
        break;
    case ENOENT:
        reason = "Unknown symbol in module";
        break;
    case ESRCH:
        reason = "Module has wrong symbol version";
        break;
    case EINVAL:
        reason = "Invalid parameters";
        break;
    }
    answerAndLog(application, wxString::Format("init_module error inserting '%s': %ld %s. Your kernel probably was not "
                                               "compiled with dynamic module loading functionality",
                                               path, result, reason));
    return false;
}

bool exists(const char* path)
{
    struct stat info;
    return ::lstat(path, &info) == 0;
}

} // namespace

bool vhciDriverPresent(const char* driversRoot)
{
    return presentBelow(driversRoot, 0);
}

bool loadVhciDriver(LocalApplication& application)
{
    if (vhciDriverPresent())
        return true;
    // Its result is not used: the second look at the driver tree decides.
    runModprobe();
    if (vhciDriverPresent())
        return true;
    // Android systems carry the modules beside the system instead of a module tool.
    const char* core = "/system/lib/modules/usbip-core.ko";
    const char* vhci = "/system/lib/modules/vhci-hcd.ko";
    if (!exists(core) || !exists(vhci))
        return false;
    // usbip-core goes first; when it fails, vhci-hcd is not tried.
    if (!loadModule(core, application) || !loadModule(vhci, application))
        return false;
    return vhciDriverPresent();
}
