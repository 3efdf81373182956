#pragma once

// What the control channels share whatever carries them: the request hand-over to the main
// thread (processRequest), the waiters for later events, the command dispatcher and the
// commands themselves. PosixIPCServer adds the channels.
//
// Threads:
// - main thread: construction, start, stop, the three event handlers, every command;
// - channel threads: processRequest, several at once.
// Locks: pendingLock guards pending and is taken before a SyncClass's own mutex; waitersLock
// guards waiters and is taken before a waiter's own mutex. No thread holds pendingLock and
// waitersLock together. stopping is written under pendingLock so that no request can slip
// in after stop has answered the pending ones.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

#include "app/EventBus.h"

class LocalApplication;
class ListenFor;
class SyncClass;
class ControlRequest;

class IPCServer : public wxObject {
public:
    // The answer every request gets that shutdown overtook.
    static const char* const kShuttingDownAnswer;

    IPCServer(LocalApplication* application, bool runningAsService);
    ~IPCServer() override;
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // True when the channels are up.
    virtual bool start() = 0;
    // Unbinds the handlers and answers every request still waiting, so that no channel
    // thread stays blocked on the main thread. Idempotent.
    virtual void stop();

    // Channel threads: posts the request to the main thread and returns its answer as UTF-8,
    // after the wait for a later event when the command registered one. A deferred answer
    // (SyncClass::deferAnswer) is built here, on the calling thread.
    std::string processRequest(const wxString& request);

    // Main thread, for the commands that wait for a later event: registers a waiter and
    // attaches it to the request in one step, so no waiter can be listed without an owner.
    void addListenFor(SyncClass& sync, uint32_t address, uint16_t connectionId, int kind);
    void addKeyedListenFor(SyncClass& sync, const wxString& key);

    void handleDeviceEvent(wxThreadEvent& event);
    void handleIpcRequest(wxThreadEvent& event);
    void handleListReverseClientsAck(wxThreadEvent& event);

    // Main thread: a device address text (ipc/DeviceAddress.h) as the device address and the
    // id of its connection; false when the text is malformed or its host name names no single
    // live connection. Whether the device exists is not tested. Takes the connection records'
    // lock for the qualified form only, so a caller must not hold it.
    bool parseQualifiedAddress(const wxString& text, uint32_t& address, uint16_t& connectionId);

    // How long a request waits for its later event.
    void setListenTimeout(std::chrono::milliseconds timeout) { listenTimeout = timeout; }
    size_t waiterCount();
    // Requests that wait for the main thread's answer.
    size_t pendingCount();
    bool isRunningAsService() const { return runningAsService; }

    // The commands, one member per row of the command table; each returns the answer.
    wxString requestExit(const ControlRequest& request, SyncClass& sync);
    wxString answerIsService(const ControlRequest& request, SyncClass& sync);
    wxString requestShow(const ControlRequest& request, SyncClass& sync);
    wxString requestClearLog(const ControlRequest& request, SyncClass& sync);
    wxString requestXmlEvent(const ControlRequest& request, SyncClass& sync);
    wxString answerVersion(const ControlRequest& request, SyncClass& sync);
    wxString answerConfigWriteString(const ControlRequest& request, SyncClass& sync);
    wxString answerConfigWriteBool(const ControlRequest& request, SyncClass& sync);
    wxString answerConfigWriteInt(const ControlRequest& request, SyncClass& sync);
    wxString answerConfigReadString(const ControlRequest& request, SyncClass& sync);
    wxString answerConfigReadLong(const ControlRequest& request, SyncClass& sync);
    wxString answerConfigReadBool(const ControlRequest& request, SyncClass& sync);
    wxString answerConnectionIp(const ControlRequest& request, SyncClass& sync);
    wxString answerSslPeerInfo(const ControlRequest& request, SyncClass& sync);
    wxString requestDeleteConfigOnExit(const ControlRequest& request, SyncClass& sync);
    wxString requestToggleAutoFind(const ControlRequest& request, SyncClass& sync);
    // "REVERSE" and "SSLREVERSE" toggle; their "ON" and "OFF" forms set.
    wxString requestReverse(const ControlRequest& request, SyncClass& sync);
    wxString requestSslReverse(const ControlRequest& request, SyncClass& sync);
    wxString requestManualHubAdd(const ControlRequest& request, SyncClass& sync);
    wxString requestManualHubRemove(const ControlRequest& request, SyncClass& sync);
    wxString requestRemoveAllManualHubs(const ControlRequest& request, SyncClass& sync);
    wxString answerManualHubList(const ControlRequest& request, SyncClass& sync);
    wxString requestListReverse(const ControlRequest& request, SyncClass& sync);
    wxString requestServerRename(const ControlRequest& request, SyncClass& sync);
    wxString requestDeviceRename(const ControlRequest& request, SyncClass& sync);
    wxString answerDeviceList(const ControlRequest& request, SyncClass& sync);
    wxString answerDeviceInfo(const ControlRequest& request, SyncClass& sync);
    wxString answerServerInfo(const ControlRequest& request, SyncClass& sync);
    wxString answerClientState(const ControlRequest& request, SyncClass& sync);
    wxString answerHelp(const ControlRequest& request, SyncClass& sync);

    // The HELP text, with the switches as the configuration holds them now.
    wxString buildHelpText();
    wxString requestUse(const ControlRequest& request, SyncClass& sync);
    wxString requestStopUsing(const ControlRequest& request, SyncClass& sync);
    wxString requestStopUsingAll(const ControlRequest& request, SyncClass& sync);
    wxString requestStopUsingAllLocal(const ControlRequest& request, SyncClass& sync);
    wxString requestToggleAutoUseAll(const ControlRequest& request, SyncClass& sync);
    wxString requestAutoUseHub(const ControlRequest& request, SyncClass& sync);
    wxString requestAutoUsePort(const ControlRequest& request, SyncClass& sync);
    wxString requestAutoUseDevice(const ControlRequest& request, SyncClass& sync);
    wxString requestAutoUseDevicePort(const ControlRequest& request, SyncClass& sync);
    wxString requestClearAutoUse(const ControlRequest& request, SyncClass& sync);
    wxString requestCustomEvent(const ControlRequest& request, SyncClass& sync);
    // Posts eventId for the device the text names: "OK", or "ERROR: Invalid address".
    wxString requestAutoUseByAddress(const wxString& addressText, int eventId);

protected:
    virtual void connectionThreadRoutine() = 0;
    bool isPending(SyncClass* sync);

    std::atomic<bool> stopping{false};
    const bool runningAsService;
    std::thread pipeThread;
    LocalApplication* const application;

private:
    // Posts toggleEvent when wanted is empty, or when the toggle would switch the setting key
    // to wanted ("ON" or "OFF").
    void switchReverseLookup(const wxString& key, int toggleEvent, const wxString& wanted);
    // A Farreach address, or a host text to add to or remove from the manual server list.
    wxString requestManualHub(const wxString& text, bool add);
    void registerWaiter(SyncClass& sync, std::unique_ptr<ListenFor> waiter);
    void removeWaiter(ListenFor* waiter);
    void answerPendingForShutdown();

    std::mutex waitersLock;
    std::vector<ListenFor*> waiters;
    std::mutex pendingLock;
    std::set<SyncClass*> pending;
    EventBindings bindings;
    std::chrono::milliseconds listenTimeout{3000};
};
