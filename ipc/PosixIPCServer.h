#pragma once

// The control channels: a request pipe and a response pipe, which serve one request at a
// time, and a local stream socket, which serves one request per connection and many
// connections at once.
//
// Threads:
// - main thread: construction, start, stop;
// - the pipe thread (connectionThreadRoutine): owns the pipe descriptors;
// - the socket listener (afLocalConnectionThreadRoutine): owns the listening socket once
//   start has made it;
// - detached socket handler threads (afSocketHandlerThreadRoutine), one per connection
//   being served; once done, a handler waits a while for the next connection on the
//   listening socket itself before it ends. The listener waits on listenerWake while any
//   handler is idle, and accepts only when none is.
// handlersLock guards activeHandlers, idleHandlers and handlersStopping; stop sets
// handlersStopping and waits on handlersIdle until activeHandlers is 0. stopEvent is written
// once by stop and polled by every thread, so no thread sleeps through the stop. Handlers
// read listeningSocket, which the listener closes only after every handler has ended.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/IPCServer.h"
#include "ipc/IpcPaths.h"
#include "app/UniqueFd.h"

class PosixIPCServer : public IPCServer {
public:
    PosixIPCServer(LocalApplication* application, bool runningAsService,
                   const IpcChannelPaths& paths = IpcChannelPaths::standard());
    ~PosixIPCServer() override;

    bool start() override;
    void stop() override;

protected:
    void connectionThreadRoutine() override;

private:
    enum class Wait { kReady, kStop, kTimeout };
    enum class Received { kRequest, kEmpty, kTooLong, kFailed, kStopped };

    Wait waitReadable(int fd, int timeoutMs);

    // Pipe channel.
    bool createPipes();
    void removePipes();
    UniqueFd openRequestPipe();
    Received readPipeRequest(int fd, std::string& line);
    // The answer's UTF-8 bytes, with the pipe channel's end mark.
    void answerThroughResponsePipe(const std::string& bytes);
    UniqueFd openResponsePipe(size_t answerSize);
    bool writeWhole(int fd, const std::string& bytes);
    void waitUntilDrained(int fd);

    // Socket channel.
    bool openListeningSocket();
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

    const IpcChannelPaths paths;
    UniqueFd stopEvent;
    UniqueFd firstRequestPipe;
    UniqueFd listeningSocket;
    std::thread socketThread;
    std::mutex handlersLock;
    std::condition_variable handlersIdle;
    std::condition_variable listenerWake;
    // Handler threads that exist, and those of them waiting for a connection.
    int activeHandlers = 0;
    int idleHandlers = 0;
    bool handlersStopping = false;
    bool pipesCreated = false;
    bool socketOpened = false;
    bool stopped = false;
};
