#pragma once

// SIGTERM, turned into a call on the main thread of the application that watches now, or
// left to end the process when none can hear it.
//
// The handler only writes a byte into a pipe; one watcher thread per process reads it and
// queues the call on the application's main thread. Both belong to the process, not to an
// application object: tests and the control fuzz target make one application after another,
// and a watcher of its own per application would leave the first one reading the pipe with a
// pointer to its deleted application, taking signals the live one then never sees. The call
// looks up the application when it runs, on the main thread that alone deletes applications,
// so it never reaches one that has gone.
//
// A signal nobody reads would be swallowed, so the handler is in place only while an
// application watches and the watcher thread runs; at any other time SIGTERM keeps its
// default action and ends the process at once: before the first watch (a daemon's waiting
// parent, a one-shot command), when the system refuses the watcher thread, and once the
// last application has forgotten its watch. A second SIGTERM during an orderly exit is the
// application's to ignore, and it watches until it is deleted. A signal caught while an
// application watched and still unhandled when it forgets goes to whichever application
// watches when the call runs, or nowhere: the one it was meant for has gone.
//
// The write end of the pipe does not block: a full pipe holds bytes the watcher has yet to
// read, and each read that returns any queues a call, so a byte dropped then loses no signal.
//
// Threads: watch and forget on the main thread; the handler on whichever thread the signal
// interrupts; the watcher thread only queues calls. watchLock guards the current watch,
// whether the watcher runs, and the handler's installation.

#include <functional>

#include <wx/string.h>

class wxAppConsole;

class TerminationSignal {
public:
    // From now on SIGTERM calls onSignal on app's main thread, in place of whatever an earlier
    // watch named. The first watch of the process makes the pipe and starts the watcher
    // thread, so it must come once the process is the one it stays (a daemon's fork would
    // leave the thread behind in the parent). False, with the reason in why, when the system
    // refuses the pipe or the thread: SIGTERM then keeps ending the process at once, and a
    // later watch tries again.
    static bool watch(wxAppConsole* app, const void* owner, std::function<void()> onSignal, wxString& why);
    // owner hears no SIGTERM any more, not even one already queued; another watch stays.
    // When owner was the one watching, SIGTERM ends the process again.
    static void forget(const void* owner);
};
