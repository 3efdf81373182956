#pragma once

// The socket channel: a local stream socket that serves one request per connection and many
// connections at once, each on a handler thread of its own. The request ends with 0x04; the
// answer ends with the connection.
//
// Threads:
// - main thread: open, startListener, stop (start and stop of the server);
// - the listener (afLocalConnectionThreadRoutine): owns the listening socket once
//   startListener has started it;
// - detached handler threads (afSocketHandlerThreadRoutine), one per connection being served;
//   once done, a handler waits a while for the next connection on the listening socket itself
//   before it ends. The listener waits on listenerWake while any handler is idle, and accepts
//   only when none is.
// handlersLock guards activeHandlers, idleHandlers and handlersStopping; stop sets
// handlersStopping and waits on handlersIdle until activeHandlers is 0. Handlers read
// listeningSocket, which the listener closes only after every handler has ended.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <wx/string.h>

#include "app/UniqueFd.h"
#include "ipc/ChannelStop.h"
#include "ipc/IpcPaths.h"

class SocketChannel {
public:
    SocketChannel(RequestAnswerer answer, const IpcChannelPaths& paths, const ChannelStop& stop,
                  const std::atomic<bool>& stopping);
    SocketChannel(const SocketChannel&) = delete;
    SocketChannel& operator=(const SocketChannel&) = delete;

    // Makes the private directory and the listening socket; false, logged, when either
    // cannot be had.
    bool open();
    // False, with the reason in why, when the system would not make the thread.
    bool startListener(wxString& why);
    // After the stop has been raised: ends the listener and waits for every handler; removes
    // the socket files also when no listener ran.
    void stop();

private:
    enum class Received { kRequest, kTooLong, kFailed, kStopped };

    void removeSocketFiles();
    void afLocalConnectionThreadRoutine();
    // A connection from the listening socket; -1 when there was none to take.
    int acceptConnection();
    void startHandler(int fd);
    void afSocketHandlerThreadRoutine(int fd);
    void serveSocketConnection(int fd);
    Received readSocketRequest(int fd, std::string& request);
    void sendSocketAnswer(int fd, const std::string& bytes);
    void waitForHandlers();

    const RequestAnswerer answer;
    const IpcChannelPaths paths;
    const ChannelStop& channelStop;
    const std::atomic<bool>& stopping;
    UniqueFd listeningSocket;
    std::thread listener;
    std::mutex handlersLock;
    std::condition_variable handlersIdle;
    std::condition_variable listenerWake;
    // Handler threads that exist, and those of them waiting for a connection.
    int activeHandlers = 0;
    int idleHandlers = 0;
    bool handlersStopping = false;
    bool opened = false;
};
