#include "ipc/PosixIPCServer.h"

#include <wx/log.h>

#include "app/ThreadStart.h"

PosixIPCServer::PosixIPCServer(LocalApplication* application, bool runningAsService, const IpcChannelPaths& paths)
    : IPCServer(application, runningAsService),
      pipeChannel([this](const wxString& request) { return processRequest(request); }, paths, stopEvent, stopping),
      socketChannel([this](const wxString& request) { return processRequest(request); }, paths, stopEvent, stopping)
{
}

PosixIPCServer::~PosixIPCServer()
{
    stop();
}

bool PosixIPCServer::start()
{
    if (!stopEvent.open() || !pipeChannel.create())
        return false;
    // Both channels exist before start returns, so whoever learns that the client is up can use
    // either at once; each fails alone (a request pipe that cannot be opened ends the pipe channel).
    const bool pipeOpened = pipeChannel.openFirstRequest();
    const bool socketOpened = socketChannel.open();
    wxString why;
    if ((pipeOpened && !startThread(pipeThread, why, &PosixIPCServer::connectionThreadRoutine, this)) ||
        (socketOpened && !socketChannel.startListener(why))) {
        wxLogError("IPC Server could not start its threads: %s", why);
        return false;
    }
    return true;
}

void PosixIPCServer::connectionThreadRoutine()
{
    pipeChannel.serve();
}

void PosixIPCServer::stop()
{
    if (stopped)
        return;
    stopped = true;
    IPCServer::stop();
    stopEvent.raise();
    socketChannel.stop();
    if (pipeThread.joinable())
        pipeThread.join();
    else
        pipeChannel.discard();
}
