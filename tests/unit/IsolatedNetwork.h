#pragma once

// Runs test code on a thread of its own inside new network and mount namespaces: the network
// has only its loopback interface (brought up), so nothing can leave the machine, and files
// can be laid over /etc (hosts, resolv.conf) without the rest of the system seeing them.
// Everything vanishes with the thread. Needs root; run() returns why it could not.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/UniqueFd.h"

extern char** environ;

class IsolatedNetwork {
public:
    // Path under /etc -> contents to show there.
    std::map<std::string, std::string> etcFiles;
    // Commands (argv) run inside before the body, such as firewall rules.
    std::vector<std::vector<std::string>> setupCommands;

    // Empty when body ran inside; else the reason it could not run.
    std::string run(const std::function<void()>& body)
    {
        if (::geteuid() != 0)
            return "needs root for network namespaces";
        std::string failure;
        std::thread inside([&] { failure = enterAndRun(body); });
        inside.join();
        return failure;
    }

    // Runs argv to its end from the calling thread; its exit status, or -1.
    static int runCommand(const std::vector<std::string>& command)
    {
        std::vector<char*> argv;
        for (const std::string& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            return -1;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

private:
    std::string enterAndRun(const std::function<void()>& body)
    {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            return std::string("unshare: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("making mounts private: ") + std::strerror(errno);
        std::vector<std::string> scratch;
        std::string failure = layFiles(scratch);
        if (failure.empty())
            failure = loopbackUp();
        for (const auto& command : setupCommands)
            if (failure.empty() && runCommand(command) != 0)
                failure = "setup command failed: " + command[0];
        if (failure.empty())
            body();
        for (const std::string& path : scratch)
            ::unlink(path.c_str());
        return failure;
    }

    std::string layFiles(std::vector<std::string>& scratch)
    {
        for (const auto& [target, contents] : etcFiles) {
            char path[] = "/tmp/portvane-etc-XXXXXX";
            UniqueFd fd(::mkstemp(path));
            if (!fd.valid())
                return "mkstemp failed";
            scratch.push_back(path);
            if (::write(fd.get(), contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()))
                return "writing " + std::string(path) + " failed";
            ::fchmod(fd.get(), 0644);
            if (::mount(path, target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return "bind mount over " + target + ": " + std::strerror(errno);
        }
        return {};
    }

    static std::string loopbackUp()
    {
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        if (!fd.valid() || ::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0)
            return "reading lo flags failed";
        request.ifr_flags |= IFF_UP;
        if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0)
            return "bringing lo up failed";
        return {};
    }
};
