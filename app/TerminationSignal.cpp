#include "app/TerminationSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <wx/app.h>

#include "app/ThreadStart.h"

namespace {

int terminationPipe[2] = {-1, -1};

extern "C" void onSigterm(int)
{
    int saved = errno;
    if (terminationPipe[1] >= 0) {
        char byte = 1;
        ssize_t ignored = ::write(terminationPipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

struct Watch {
    wxAppConsole* app = nullptr;
    const void* owner = nullptr;
    std::function<void()> onSignal;
};

std::mutex watchLock;
Watch current;
bool watcherRunning = false;

// On the main thread: whoever watches when the call runs hears the signal. The owner is
// deleted only on this thread, so it stays alive through the call, which runs without the
// lock (it may watch or forget).
void deliver()
{
    std::function<void()> onSignal;
    {
        std::lock_guard<std::mutex> lock(watchLock);
        onSignal = current.onSignal;
    }
    if (onSignal)
        onSignal();
}

void watchPipe()
{
    char byte;
    while (true) {
        ssize_t got = ::read(terminationPipe[0], &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        std::lock_guard<std::mutex> lock(watchLock);
        if (current.app)
            current.app->CallAfter([] { deliver(); });
    }
}

} // namespace

void TerminationSignal::install()
{
    if (terminationPipe[0] >= 0)
        return;
    if (::pipe2(terminationPipe, O_CLOEXEC) != 0)
        return;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

bool TerminationSignal::watch(wxAppConsole* app, const void* owner, std::function<void()> onSignal, wxString& why)
{
    std::lock_guard<std::mutex> lock(watchLock);
    current = Watch{app, owner, std::move(onSignal)};
    if (watcherRunning || terminationPipe[0] < 0)
        return true;
    std::thread watcher;
    if (!startThread(watcher, why, watchPipe))
        return false;
    watcher.detach();
    watcherRunning = true;
    return true;
}

void TerminationSignal::forget(const void* owner)
{
    std::lock_guard<std::mutex> lock(watchLock);
    if (current.owner == owner)
        current = Watch{};
}
