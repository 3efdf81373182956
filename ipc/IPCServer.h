#pragma once

// What the control channels share whatever carries them: the request hand-over to the main
// thread (processRequest), the waiters for later events, the command dispatcher and the
// commands themselves. PosixIPCServer adds the channels.
//
// The commands: one member per row of ipc/CommandTable.cpp, each run on the main thread by
// handleIpcRequest, each returning the answer text. Its prefix says when the work is done:
// - answer...: before the member returns, and the answer is its result: a setting read or
//   written, a value, a report. A long report only takes its snapshot here and leaves the
//   writing to the asking thread (SyncClass::deferAnswer). Files: ipc/CoreCommands.cpp,
//   ipc/ConfigCommands.cpp, ipc/LookupCommands.cpp (the manual server list), and one file
//   per report (DeviceListReport, DeviceInfoReport, ServerInfoReport, ClientStateXml,
//   HelpText).
// - request...: later, elsewhere: the member checks the arguments, posts an event (or marks
//   the work for a later moment) and answers "OK" or an error at once, or registers a waiter
//   (addListenFor, addKeyedListenFor) so that the asking thread waits for the event that
//   ends the work. Files: ipc/CoreCommands.cpp, ipc/EventCommands.cpp,
//   ipc/LookupCommands.cpp, ipc/DeviceUseCommands.cpp.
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

    // The commands, named by the rule at the top of this file and grouped by the file that
    // holds them.

    // Answers. ipc/CoreCommands.cpp:
    wxString answerIsService(const ControlRequest& request, SyncClass& sync);
    wxString answerVersion(const ControlRequest& request, SyncClass& sync);
    // ipc/ConfigCommands.cpp:
    wxString answerConfigWriteString(const ControlRequest& request, SyncClass& sync);
    wxString answerConfigWriteBool(const ControlRequest& request, SyncClass& sync);
    wxString answerConfigWriteInt(const ControlRequest& request, SyncClass& sync);
    wxString answerConfigReadString(const ControlRequest& request, SyncClass& sync);
    wxString answerConfigReadLong(const ControlRequest& request, SyncClass& sync);
    wxString answerConfigReadBool(const ControlRequest& request, SyncClass& sync);
    wxString answerConnectionIp(const ControlRequest& request, SyncClass& sync);
    wxString answerSslPeerInfo(const ControlRequest& request, SyncClass& sync);
    // ipc/LookupCommands.cpp:
    wxString answerManualHubList(const ControlRequest& request, SyncClass& sync);
    // The reports, one file each: ipc/DeviceListReport.cpp, ipc/DeviceInfoReport.cpp,
    // ipc/ServerInfoReport.cpp, ipc/ClientStateXml.cpp and ipc/HelpText.cpp.
    wxString answerDeviceList(const ControlRequest& request, SyncClass& sync);
    wxString answerDeviceInfo(const ControlRequest& request, SyncClass& sync);
    wxString answerServerInfo(const ControlRequest& request, SyncClass& sync);
    wxString answerClientState(const ControlRequest& request, SyncClass& sync);
    wxString answerHelp(const ControlRequest& request, SyncClass& sync);
    // The HELP text, with the switches as the configuration holds them now.
    wxString buildHelpText();

    // Requests. ipc/CoreCommands.cpp:
    wxString requestExit(const ControlRequest& request, SyncClass& sync);
    wxString requestShow(const ControlRequest& request, SyncClass& sync);
    wxString requestDeleteConfigOnExit(const ControlRequest& request, SyncClass& sync);
    // ipc/EventCommands.cpp:
    wxString requestClearLog(const ControlRequest& request, SyncClass& sync);
    wxString requestXmlEvent(const ControlRequest& request, SyncClass& sync);
    // ipc/LookupCommands.cpp; "REVERSE" and "SSLREVERSE" toggle, their "ON" and "OFF" forms set.
    wxString requestToggleAutoFind(const ControlRequest& request, SyncClass& sync);
    wxString requestReverse(const ControlRequest& request, SyncClass& sync);
    wxString requestSslReverse(const ControlRequest& request, SyncClass& sync);
    wxString requestManualHubAdd(const ControlRequest& request, SyncClass& sync);
    wxString requestManualHubRemove(const ControlRequest& request, SyncClass& sync);
    wxString requestRemoveAllManualHubs(const ControlRequest& request, SyncClass& sync);
    wxString requestListReverse(const ControlRequest& request, SyncClass& sync);
    wxString requestServerRename(const ControlRequest& request, SyncClass& sync);
    wxString requestDeviceRename(const ControlRequest& request, SyncClass& sync);
    // ipc/DeviceUseCommands.cpp:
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
