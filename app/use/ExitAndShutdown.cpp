// The first and the last step of the orderly exit.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "app/Controller.h"
#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/Translation.h"
#include "app/WorkerLogRelay.h"
#include "app/payloads/AppExitRequestPayload.h"
#include "app/payloads/MessageBoxEvent.h"
#include "driver/ClientDriver.h"

namespace {

constexpr std::chrono::milliseconds kFinalLogBudget{1000};

} // namespace

void LocalApplication::handleAppExitRequest(wxThreadEvent& event)
{
    AppExitRequestPayload request;
    if (!takePayload(event, request))
        return;
    // A second SIGTERM or "EXIT" while the shutdown chain runs must not start it again.
    if (exitRequested)
        return;
    exitRequested = true;
    postEvent(clientDriver ? EVT_SHUTDOWN_DRIVER : EVT_SHUTDOWN);
    // Without a connection manager nothing answers EVT_SHUTDOWN; finish at once.
    if (!connectionManager)
        postEvent(EVT_SHUTDOWN_COMPLETE);
}

void LocalApplication::handleInstallServiceRequest(wxThreadEvent&)
{
    ClientDriver* driver = clientDriver.load();
    size_t attached = driver ? driver->attachedDeviceCount() : 0;
    if (attached > 0) {
        postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(translateKey("INSTALL_SERVICE_BUSY_USING_MSG"), 0x204));
        return;
    }
    postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(false));
}

void LocalApplication::onShutdown(wxThreadEvent&)
{
    handlerBindings.unbindAll();
    // No delayed use may fire, and no event script be left running, once the parts they
    // post to are gone.
    delayedEvents.stop();
    scriptRunner.stop();
    stopIPCServer();
    delete controller;
    controller = nullptr;
    // Every server connection has closed and been deleted by now (the connection manager's
    // shutdown ended with an empty map), so no reader thread holds the driver's pointer any
    // more. The driver goes before the manager: a receive thread of it that was still sending
    // to a server when the driver stopped has returned with that connection's close, and is
    // joined here while the manager it went through still exists.
    delete clientDriver.exchange(nullptr);
    deleteConnectionManager();

    {
        auto locked = config.lock();
        if (locked.get())
            locked->Flush();
    }
    if (daemon)
        consoleApp->ExitMainLoop();
    if (deleteConfigOnExit) {
        auto locked = config.lock();
        if (locked.get())
            locked->DeleteAll();
    }
    config.close();
    // What the worker threads logged last still waits in the relay; a full relay may take a
    // while to write, and the process ends regardless.
    WorkerLogRelay::instance().deliver(kFinalLogBudget);

    if (daemon) {
        wxString pidFile = ("/var/run/" + wxFileName(consoleApp->argv[0]).GetFullName() + ".pid").Left(254);
        if (::unlink(pidFile.fn_str()) != 0 && errno != ENOENT) {
            int error = errno;
            std::fprintf(stderr, "Error %d,  unlinking daemon pid file, %s", error, std::strerror(error));
        }
        return;
    }
    wxLog::FlushActive();
    std::fflush(nullptr);
    ::_exit(0);
}
