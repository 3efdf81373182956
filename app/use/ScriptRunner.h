#pragma once

// Runs the user's event scripts away from the main thread, one at a time, in the order they
// were handed in. A script is a shell command the user stored; it runs as "/bin/sh -c" in a
// child process of its own process group, with every descriptor above 2 closed, the default
// disposition for every signal and nothing blocked, so it inherits none of the client's
// sockets, pipes or signal settings. A script that hangs holds up only the scripts (and the
// requests waiting on them) queued after it; the event loop and the connection records' lock
// are never held while a script runs.
//
// Threads: run and stop are called on the main thread; the worker thread starts, waits for and
// logs every script and then calls the job's follow-up. lock guards jobs, stopping,
// abandoned, runningGroup and workerDone.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <wx/string.h>

#include "app/RateLimitedLog.h"

class ScriptRunner {
public:
    struct Script {
        wxString key;      // the configuration key the command was stored under, for the log
        wxString command;  // run as /bin/sh -c command
    };
    using FollowUp = std::function<void()>;
    // Stands in for the shell: gets each script on the worker thread and returns its wait
    // status. For fuzz targets, whose inputs store commands that must never run.
    using Executor = std::function<int(const Script& script)>;

    // Jobs that may wait at once; beyond that a job's scripts are skipped with a log line and
    // its follow-up runs at once, so no request waits on a script that never runs.
    static constexpr size_t kMaxQueuedJobs = 1024;

    ScriptRunner() = default;
    ~ScriptRunner();
    ScriptRunner(const ScriptRunner&) = delete;
    ScriptRunner& operator=(const ScriptRunner&) = delete;

    // Queues the scripts, to run one after another after everything queued before, and then
    // the follow-up (on the worker thread). With no scripts the follow-up runs at once, on the
    // calling thread. Never waits for a script.
    void run(std::vector<Script> scripts, FollowUp followUp = {});

    // Takes no more jobs; lets the queue run for at most grace, then drops what is still
    // queued and ends the running script's process group (SIGTERM, a second later SIGKILL).
    // Follow-ups do not run once stop has begun. Idempotent. The default grace keeps an exit
    // with a hanging script (grace, then up to a second for SIGTERM) within a few seconds.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

    // Runs one command in a clean child and waits for it: the raw wait status (0 success, 256
    // for exit status 1), or -1 when no child could be started. onStarted gets the child's
    // process id (also its process group id) before the wait.
    static int execute(const wxString& command, const std::function<void(pid_t)>& onStarted = {});

    // Main thread, before the first run: scripts go to executor instead of execute.
    void replaceExecutor(Executor replacement) { executor = std::move(replacement); }

private:
    struct Job {
        std::vector<Script> scripts;
        FollowUp followUp;
    };

    void workerThreadRoutine();
    int runOne(const Script& script);

    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<Job> jobs;
    bool stopping = false;
    bool workerDone = false;
    // The grace of stop has passed: scripts not yet started are not started.
    bool abandoned = false;
    pid_t runningGroup = 0;
    // Set before the worker starts, read only by it.
    Executor executor;
    std::thread worker;
    // A server decides how often scripts run (every unbind acknowledgement runs the
    // after-unbind script), and with it how often these lines would be written.
    RateLimitedLog scriptLines;
};
