#pragma once

// A connection manager in the test process, with what its tests observe: the connection
// snapshots, the log, a client driver that records what it is given, and waits that keep the
// application's events flowing (the connections need the main thread while tests wait).

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MemoryConfigApplication.h"
#include "HubProcess.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "app/EventIds.h"
#include "app/payloads/ConnectionEvent.h"
#include "app/payloads/LookupStateChangePayload.h"
#include "driver/ClientDriver.h"
#include "net/ConnectionManager.h"
#include "net/TCPTransport.h"

// Records what the protocol handlers hand to the driver.
class RecordingDriver : public ClientDriver {
public:
    struct Put {
        uint8_t type;
        uint32_t deviceAddress;
        uint16_t connectionId;
    };
    void driverTxPut(MsgPtr message, uint16_t connectionId) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        puts.push_back({message->type, message->deviceAddress, connectionId});
    }
    void stopUsingDevice(uint32_t address) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped.push_back(address);
    }
    size_t attachedDeviceCount() override { return 0; }
    std::vector<Put> takePuts()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return puts;
    }
    std::vector<uint32_t> takeStopped()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return stopped;
    }

private:
    std::mutex mutex;
    std::vector<Put> puts;
    std::vector<uint32_t> stopped;
};

// Every EVT_CONNECTION_STATE snapshot, and the end of the shutdown chain.
struct SnapshotRecorder {
    std::vector<ConnectionEvent> snapshots;
    bool shutdownComplete = false;
    EventBindings bindings;
    SnapshotRecorder()
    {
        // Bound before the manager, so the manager's handler (newest first) runs before this
        // one and a closed connection is gone from the map when the test sees its snapshot.
        bindings.bind(EVT_CONNECTION_STATE, &SnapshotRecorder::take, this);
        bindings.bind(EVT_SHUTDOWN_COMPLETE, &SnapshotRecorder::complete, this);
    }
    void take(wxThreadEvent& event)
    {
        event.Skip();
        ConnectionEvent snapshot;
        if (takePayload(event, snapshot))
            snapshots.push_back(snapshot);
    }
    void complete(wxThreadEvent&) { shutdownComplete = true; }

    std::vector<int32_t> states(uint16_t connectionId) const
    {
        std::vector<int32_t> out;
        for (const ConnectionEvent& s : snapshots)
            if (s.connectionId == connectionId)
                out.push_back(s.state);
        return out;
    }
    bool sawState(uint16_t connectionId, int32_t state) const
    {
        for (const ConnectionEvent& s : snapshots)
            if (s.connectionId == connectionId && s.state == state)
                return true;
        return false;
    }
    const ConnectionEvent* last(uint16_t connectionId) const
    {
        for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it)
            if (it->connectionId == connectionId)
                return &*it;
        return nullptr;
    }
};

// Dispatches the application's events until done() holds or timeoutMs passed.
template <class Predicate>
bool pumpUntil(Predicate done, int timeoutMs = kPatienceMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        dispatchPending();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

inline void pumpFor(int milliseconds)
{
    pumpUntil([] { return false; }, milliseconds);
}

inline bool logContains(LogCapture& log, const std::string& text)
{
    for (const std::string& line : log.texts())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

class ManagerHarness {
public:
    explicit ManagerHarness(int pingInterval = 1, int pingTimeout = 60)
    {
        app.setLong("/Transport/PingInterval", pingInterval);
        app.setLong("/Transport/PingTimeout", pingTimeout);
        manager = std::make_unique<ConnectionManager>(&app, driver);
    }
    ~ManagerHarness()
    {
        if (!shutDown)
            shutdown();
        manager.reset();
        dispatchPending();
    }

    // Announces a server the way a lookup service does.
    void announce(const wxString& host, int port, const wxString& serial, int socket = -1)
    {
        postEvent(EVT_SERVER_FOUND, LookupStateChangePayload(new TCPTransport(socket, &app, host, port, false),
                                                             nullptr, serial));
    }
    void announceHub(const HubProcess& hub, const wxString& serial) { announce("127.0.0.1", hub.port, serial); }

    // Runs the shutdown chain to its end; false when it did not complete in time.
    bool shutdown(int timeoutMs = kPatienceMs)
    {
        shutDown = true;
        postEvent(EVT_SHUTDOWN);
        return pumpUntil([&] { return snapshots.shutdownComplete; }, timeoutMs);
    }

    void closeConnection(long id) { postExtraLongEvent(EVT_CLOSE_CONNECTION, id); }
    bool waitState(uint16_t id, int32_t state, int timeoutMs = kPatienceMs)
    {
        return pumpUntil([&] { return snapshots.sawState(id, state); }, timeoutMs);
    }
    bool waitGone(uint16_t id, int timeoutMs = kPatienceMs)
    {
        return pumpUntil(
            [&] {
                auto lock = manager->lockMap();
                return manager->findLocked(id) == nullptr;
            },
            timeoutMs);
    }
    // The hub's waits dispatch this process's events meanwhile.
    void attach(HubProcess& hub) { hub.idle = [] { dispatchPending(); }; }

    MemoryConfigApplication app;
    std::atomic<ClientDriver*> driver{nullptr};
    LogCapture log;
    SnapshotRecorder snapshots;
    std::unique_ptr<ConnectionManager> manager;
    bool shutDown = false;
};
