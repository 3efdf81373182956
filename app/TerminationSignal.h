#pragma once

// SIGTERM, turned into a call on the main thread of the application that runs now.
//
// The handler only writes a byte into a pipe; one watcher thread per process reads it and
// queues the call on the application's main thread. Both belong to the process, not to an
// application object: tests and the control fuzz target make one application after another,
// and a watcher of its own per application would leave the first one reading the pipe with a
// pointer to its deleted application, taking signals the live one then never sees. The call
// looks up the application when it runs, on the main thread that alone deletes applications,
// so it never reaches one that has gone.
//
// Threads: install, watch and forget on the main thread; the handler on whichever thread the
// signal interrupts; the watcher thread only queues calls. watchLock guards the current watch.

#include <functional>

#include <wx/string.h>

class wxAppConsole;

class TerminationSignal {
public:
    // Makes the pipe and installs the handler; once per process, later calls do nothing.
    static void install();
    // From now on SIGTERM calls onSignal on app's main thread, in place of whatever an earlier
    // watch named. The first watch of the process starts the watcher thread, so the first
    // must come once the process is the one it stays (a daemon's fork would leave the thread
    // behind in the parent). False, with the reason in why, when the system refuses that
    // thread; a later watch tries again.
    static bool watch(wxAppConsole* app, const void* owner, std::function<void()> onSignal, wxString& why);
    // owner hears no SIGTERM any more, not even one already queued; another watch stays.
    static void forget(const void* owner);
};
