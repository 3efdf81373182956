/*
 * Holds one non-blocking eventfd as the shared stop signal: open makes it, raise adds to its
 * counter, and waitReadable polls it beside a channel's descriptor so that a waiting thread wakes
 * on whichever comes first.
 */
#include "ipc/ChannelStop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <wx/log.h>

#include "app/SystemError.h"

bool ChannelStop::open()
{
    event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (event.valid())
        return true;
    int error = errno;
    wxLogError("IPC Server eventfd failed, error %lu (%s)", static_cast<unsigned long>(error), systemErrorText(error));
    return false;
}

void ChannelStop::raise()
{
    if (!event.valid())
        return;
    // Nothing reads the counter back, so once raised the event stays readable and every later wait
    // also returns kStop.
    uint64_t one = 1;
    ssize_t ignored = ::write(event.get(), &one, sizeof one);
    (void)ignored;
}

ChannelStop::Wait ChannelStop::waitReadable(int fd, int timeoutMs) const
{
    while (true) {
        struct pollfd pfds[2] = {{event.get(), POLLIN, 0}, {fd, POLLIN, 0}};
        int ready = ::poll(pfds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        // Tested before the timeout and before fd, so a stop wins over data that arrived in the
        // same poll; a failed poll also ends the wait as a stop.
        if (ready < 0 || pfds[0].revents)
            return Wait::kStop;
        if (ready == 0)
            return Wait::kTimeout;
        return Wait::kReady;
    }
}

void ChannelStop::pause(int timeoutMs) const
{
    waitReadable(event.get(), timeoutMs);
}

int millisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}
