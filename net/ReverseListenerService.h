#pragma once

// A lookup service that listens for connections that servers open towards this client, and
// hands every accepted socket to its subclass (plain or TLS). The port is read from the
// configuration each time the listener starts, so a changed port takes effect at the next
// start. A port that cannot be bound ends the listener thread (logged); the service still
// counts as started until a stop, and a stop and start tries again. Errors while serving
// (a failed wait or accept, such as a full descriptor table) are logged and survived after
// a pause, so a started service never stops listening on its own.
//
// Threads: constructor, start, stop, refresh and the destructor run on the main thread;
// start and stop hold serviceLock while they create and join lookupThread. The listener
// thread (lookupThreadRoutine) reads the settings, stopRequested and wakeFd, calls the
// subclass's handOver, idle and listenerEnding, and leaves only through posted events.
// wakeFd (the base's) is written by stop to cut the listener's wait short. boundPort is atomic.
// peerLog takes lines of the listener thread and of the subclass's own threads.

#include <atomic>

#include <wx/string.h>

#include "net/LookupService.h"
#include "app/RateLimitedLog.h"
#include "app/UniqueFd.h"

class ReverseListenerService : public LookupService {
public:
    // The log texts that name the service; each is a format with the arguments noted.
    struct Texts {
        const char* listening;          // port text, "(IPv6 dual-stack)" or ""
        const char* stopped;
        const char* resolverFailure;    // the resolver's message
        const char* initFailure;
        const char* selectError;
        const char* acceptError;        // errno
        const char* boundPortInfoError; // the resolver's message
        const char* noDelayError;       // errno, its text
    };

    ReverseListenerService(Application* application, const wxString& name, const wxString& description,
                           const wxString& portKey, long defaultPort, const Texts& texts);
    ~ReverseListenerService() override;

    void start() override;
    void stop() override;
    void refresh() override;
    bool isStarted() const { return stopped == 0; }
    // The port the listener is bound to; 0 while it is not listening.
    int listeningPort() const { return boundPort.load(); }

    // The listener looks for a stop request at least this often.
    static constexpr int kWaitMs = 1000;
    // Pause after a failed wait or accept, so a lasting failure does not spin.
    static constexpr int kErrorPauseMs = 1000;

protected:
    // Listener thread: an accepted socket with TCP_NODELAY set, from the peer whose numeric
    // address (upper case, an IPv4 peer without its "::FFFF:" prefix) and port are given.
    virtual void handOver(UniqueFd socket, const wxString& host, int port) = 0;
    // Listener thread: after every wait.
    virtual void idle() {}
    // Listener thread: once, before the thread ends.
    virtual void listenerEnding() {}
    bool stopping() const { return stopRequested.load(); }

    // Lines that happen as often as peers connect (or fill our descriptors by connecting).
    RateLimitedLog peerLog;

private:
    void lookupThreadRoutine();
    UniqueFd setupTCPServer();
    void serveSockets(int listener);
    void acceptOne(int listener);
    // Waits up to ms unless a stop is requested meanwhile.
    void pause(int ms);

    wxString portKey;
    long defaultPort;
    Texts texts;
    std::atomic<int> boundPort{0};
};
