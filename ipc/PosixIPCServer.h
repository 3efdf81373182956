#pragma once

// The control channels: the pipe channel (ipc/PipeChannel.h), which serves one request at a
// time on the pipe thread, and the socket channel (ipc/SocketChannel.h), which serves one
// request per connection and many connections at once. This class makes both, starts their
// threads and stops them; each channel states its own threads and locks.
//
// Threads: main thread only (construction, start, stop); connectionThreadRoutine is the
// pipe thread's body. stopEvent is raised once by stop and waited on by every channel
// thread, so no thread sleeps through the stop.

#include "ipc/ChannelStop.h"
#include "ipc/IPCServer.h"
#include "ipc/IpcPaths.h"
#include "ipc/PipeChannel.h"
#include "ipc/SocketChannel.h"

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
    ChannelStop stopEvent;
    PipeChannel pipeChannel;
    SocketChannel socketChannel;
    bool stopped = false;
};
