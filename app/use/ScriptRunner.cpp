#include "app/use/ScriptRunner.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <wx/log.h>

#include "app/ThreadStart.h"

extern char** environ;

namespace {

// Between fork and exec only async-signal-safe calls: everything the child needs is prepared
// before the fork.
[[noreturn]] void execScriptChild(char* const* argv, int descriptorLimit)
{
    ::setpgid(0, 0);
    // The kernel's own call: the C library refuses the two signals it keeps for its threads
    // (32 and 33), and a client that was started with them ignored (as a process started by
    // posix_spawn from a threaded program is) would hand that on. All zero is the default
    // action with no flags and an empty mask in every architecture's layout.
    const unsigned long defaults[8] = {};
    for (int signal = 1; signal < NSIG; ++signal)
        ::syscall(SYS_rt_sigaction, signal, defaults, nullptr, (NSIG - 1) / 8);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The event-loop library's own descriptors are not close-on-exec: close everything.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
        for (int fd = 3; fd < descriptorLimit; ++fd)
            ::close(fd);
    ::execve("/bin/sh", argv, environ);
    ::_exit(127);
}

int descriptorLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1048576)
        return 1048576;
    return int(limit.rlim_cur);
}

} // namespace

ScriptRunner::~ScriptRunner()
{
    stop();
}

void ScriptRunner::run(std::vector<Script> scripts, FollowUp followUp)
{
    if (scripts.empty()) {
        if (followUp)
            followUp();
        return;
    }
    wxString why;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) {
            why = "the client is shutting down";
        } else if (jobs.size() >= kMaxQueuedJobs) {
            why = "too many scripts are waiting";
        } else if (worker.joinable() || startThread(worker, why, &ScriptRunner::workerThreadRoutine, this)) {
            // Queued only with a worker to run it: without one the job, and the request
            // behind its follow-up, would wait for ever.
            jobs.push_back(Job{std::move(scripts), std::move(followUp)});
            wake.notify_one();
            return;
        } else {
            why = "no thread to run it (" + why + ")";
        }
    }
    for (const Script& script : scripts)
        scriptLines.log(wxLOG_Warning, "Event script %s not run: %s", script.key, why);
    if (followUp)
        followUp();
}

void ScriptRunner::stop(std::chrono::milliseconds grace)
{
    std::unique_lock<std::mutex> guard(lock);
    stopping = true;
    if (!worker.joinable())
        return;
    wake.notify_all();
    if (!finished.wait_for(guard, grace, [this] { return workerDone; })) {
        for (const Job& job : jobs)
            for (const Script& script : job.scripts)
                wxLogWarning("Event script %s not run: the client is shutting down", script.key);
        jobs.clear();
        abandoned = true;
        if (runningGroup > 0)
            ::kill(-runningGroup, SIGTERM);
        if (!finished.wait_for(guard, std::chrono::seconds(1), [this] { return workerDone; }) && runningGroup > 0)
            ::kill(-runningGroup, SIGKILL);
        finished.wait(guard, [this] { return workerDone; });
    }
    guard.unlock();
    worker.join();
}

void ScriptRunner::workerThreadRoutine()
{
    std::unique_lock<std::mutex> guard(lock);
    while (true) {
        wake.wait(guard, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty())
            break;
        Job job = std::move(jobs.front());
        jobs.pop_front();
        for (const Script& script : job.scripts) {
            if (abandoned) {
                wxLogWarning("Event script %s not run: the client is shutting down", script.key);
                continue;
            }
            guard.unlock();
            runOne(script);
            guard.lock();
        }
        if (job.followUp && !stopping) {
            guard.unlock();
            job.followUp();
            guard.lock();
        }
    }
    workerDone = true;
    finished.notify_all();
}

int ScriptRunner::runOne(const Script& script)
{
    int status = executor ? executor(script) : execute(script.command, [this](pid_t child) {
        std::lock_guard<std::mutex> guard(lock);
        runningGroup = child;
        // Started just as stop gave up waiting: it ends at once.
        if (abandoned && child > 0)
            ::kill(-child, SIGKILL);
    });
    scriptLines.log(wxLOG_Message, "Executed %s \"%s\" returned %d", script.key, script.command, status);
    return status;
}

int ScriptRunner::execute(const wxString& command, const std::function<void(pid_t)>& onStarted)
{
    wxScopedCharBuffer bytes = command.utf8_str();
    std::string text(bytes.data() ? bytes.data() : "");
    char shell[] = "sh";
    char option[] = "-c";
    char* const argv[] = {shell, option, text.data(), nullptr};
    int limit = descriptorLimit();

    pid_t child = ::fork();
    if (child < 0) {
        int error = errno;
        wxLogError("Could not start an event script, error %d (%s)", error, strerror(error));
        return -1;
    }
    if (child == 0)
        execScriptChild(argv, limit);
    // The child's group is set on both sides, so it exists before anyone signals it.
    ::setpgid(child, child);
    if (onStarted)
        onStarted(child);
    // Wait without reaping first: the process id stays ours until runningGroup is cleared, so a
    // signal sent at shutdown can never reach a process that reused the number.
    siginfo_t info = {};
    while (::waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    if (onStarted)
        onStarted(0);
    int status = -1;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}
