#pragma once

// The one LocalApplication of the unit test binary (the process has one, as the client has),
// with helpers that give each test its own connection records and an empty configuration in
// memory. Main thread.

#include <memory>

#include <wx/fileconf.h>
#include <wx/sstream.h>

#include "app/LocalApplication.h"
#include "app/payloads/ConnectionState.h"
#include "ipc/IPCServer.h"

inline LocalApplication* testApplication()
{
    static LocalApplication* application = new LocalApplication(static_cast<wxAppConsole*>(wxTheApp));
    return application;
}

// The shared part of the control server without any channel.
class InertServer : public IPCServer {
public:
    explicit InertServer(bool runningAsService = false) : IPCServer(testApplication(), runningAsService) {}
    bool start() override { return true; }

protected:
    void connectionThreadRoutine() override {}
};

// Empties the records on construction and destruction, and replaces the configuration by an
// empty one that lives only in memory.
class TestRecords {
public:
    TestRecords() { reset(); }
    ~TestRecords() { reset(); }
    TestRecords(const TestRecords&) = delete;
    TestRecords& operator=(const TestRecords&) = delete;

    LocalApplication& application() { return *testApplication(); }

    // Adds (or replaces) the record of connection id with the given snapshot; the snapshot's
    // connectionId is set to id. Returns the record for adding devices.
    ConnectionState& addConnection(uint16_t id, ConnectionEvent snapshot)
    {
        snapshot.connectionId = id;
        wxMutexLocker lock(application().connectionsLock);
        auto& record = application().connections[id];
        record = std::make_unique<ConnectionState>();
        record->connection = std::make_unique<ConnectionEvent>(snapshot);
        return *record;
    }

    ConnectionState& addConnection(uint16_t id, const wxString& hostname)
    {
        ConnectionEvent snapshot;
        snapshot.hostname = hostname;
        return addConnection(id, snapshot);
    }

private:
    void reset()
    {
        {
            wxMutexLocker lock(application().connectionsLock);
            application().connections.clear();
        }
        wxStringInputStream empty(wxString{});
        application().config.adopt(std::make_unique<wxFileConfig>(empty));
    }
};
