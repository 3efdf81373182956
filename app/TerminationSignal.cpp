#include "app/TerminationSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <wx/app.h>

#include "app/ThreadStart.h"

namespace {

// Made by the first watch that gets this far and never closed: the handler may use the write
// end at any moment. Set before the handler is first installed; atomic because the handler
// may run on a thread that never took watchLock.
int pipeReadEnd = -1;
std::atomic<int> pipeWriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may use only lock-free atomics");

extern "C" void onSigterm(int)
{
    int saved = errno;
    char byte = 1;
    // Non-blocking: a full pipe fails with EAGAIN instead of holding the interrupted thread.
    ssize_t ignored = ::write(pipeWriteEnd.load(std::memory_order_relaxed), &byte, 1);
    (void)ignored;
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

void catchSigterm(bool on)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on ? onSigterm : SIG_DFL;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

bool makePipe(wxString& why)
{
    if (pipeReadEnd >= 0)
        return true;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        why = wxString::Format("no pipe to hear it (%s)", std::strerror(errno));
        return false;
    }
    if (::fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) {
        why = wxString::Format("no pipe to hear it (%s)", std::strerror(errno));
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    pipeReadEnd = ends[0];
    pipeWriteEnd.store(ends[1], std::memory_order_relaxed);
    return true;
}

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
    // One call for whatever one read finds: signals that arrive together are heard as one, as
    // the kernel itself merges a SIGTERM sent while another is pending. So a byte the handler
    // could not add to a full pipe loses nothing: the bytes there still wake this thread, and
    // the call it queues then runs after that signal.
    char bytes[256];
    while (true) {
        ssize_t got = ::read(pipeReadEnd, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        std::lock_guard<std::mutex> lock(watchLock);
        if (current.app)
            current.app->CallAfter([] { deliver(); });
    }
    // Nothing reads the pipe any more: SIGTERM must end the process again.
    std::lock_guard<std::mutex> lock(watchLock);
    watcherRunning = false;
    catchSigterm(false);
}

} // namespace

bool TerminationSignal::watch(wxAppConsole* app, const void* owner, std::function<void()> onSignal, wxString& why)
{
    std::lock_guard<std::mutex> lock(watchLock);
    if (!watcherRunning) {
        if (!makePipe(why))
            return false;
        std::thread watcher;
        wxString refusal;
        if (!startThread(watcher, refusal, watchPipe)) {
            why = wxString::Format("no thread to watch for it (%s)", refusal);
            return false;
        }
        watcher.detach();
        watcherRunning = true;
    }
    current = Watch{app, owner, std::move(onSignal)};
    catchSigterm(true);
    return true;
}

void TerminationSignal::forget(const void* owner)
{
    std::lock_guard<std::mutex> lock(watchLock);
    if (current.owner != owner)
        return;
    current = Watch{};
    catchSigterm(false);
}
