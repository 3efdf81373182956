#pragma once

// Moves the calling thread into a new, empty network namespace for the length of a scope, so
// a test can send multicast without any packet leaving the machine. Threads the test starts
// inside the scope inherit the namespace, and so do commands it runs (they are forked from
// this thread). Needs root; isReady() tells whether the move worked.

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

class ScopedNetworkNamespace {
public:
    ScopedNetworkNamespace()
    {
        if (geteuid() != 0)
            return;
        original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original < 0)
            return;
        ready = ::unshare(CLONE_NEWNET) == 0;
    }
    ~ScopedNetworkNamespace()
    {
        if (ready)
            (void)::setns(original, CLONE_NEWNET);
        if (original >= 0)
            ::close(original);
    }
    ScopedNetworkNamespace(const ScopedNetworkNamespace&) = delete;
    ScopedNetworkNamespace& operator=(const ScopedNetworkNamespace&) = delete;

    bool isReady() const { return ready; }
    // Runs an "ip" command inside the namespace; true when it succeeded.
    bool ip(const std::string& arguments) const
    {
        return ready && std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
    }

private:
    int original = -1;
    bool ready = false;
};
