#pragma once

// The shared part of the control server without any channel, on an application object of
// the test binary. Main thread.

#include "app/LocalApplication.h"
#include "ipc/IPCServer.h"

inline LocalApplication* testApplication()
{
    static LocalApplication* application = new LocalApplication(static_cast<wxAppConsole*>(wxTheApp));
    return application;
}

class InertServer : public IPCServer {
public:
    explicit InertServer(bool runningAsService = false, LocalApplication* application = testApplication())
        : IPCServer(application, runningAsService)
    {
    }
    bool start() override { return true; }

protected:
    void connectionThreadRoutine() override {}
};
