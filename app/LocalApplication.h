#pragma once

// The platform-neutral application: start-up, configuration access, the per-connection
// records and the application's own event handlers. The process has exactly one, as a part
// of the ConsoleApplication object.
//
// Threads: OnInitImpl and every handler run on the main thread. The configuration operations
// and the connection queries may be called from any thread; configLock (inside config) guards
// the configuration, and the lock inside connections (ConnectionRecords, which states the lock
// order) guards the connection records and the per-device lists. Event scripts run on the
// ScriptRunner's thread and delayed uses fire on the DelayedEvents thread; neither takes the
// records' lock, and both reach the rest of the program only by posting events.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <wx/cmdline.h>
#include <wx/event.h>
#include <wx/string.h>
#include <wx/thread.h>

#include "app/Application.h"
#include "app/ConfigStore.h"
#include "app/ConnectionRecords.h"
#include "app/EventBus.h"
#include "app/RateLimitedLog.h"
#include "app/use/DelayedEvents.h"
#include "app/use/ScriptRunner.h"

class wxAppConsole;
class Controller;
class ConnectionManager;
class ClientDriver;
class IPCServer;
class CustomLog;
class BindAckEvent;

class LocalApplication : public Application {
public:
    explicit LocalApplication(wxAppConsole* consoleApp);
    ~LocalApplication() override;

    // Start-up; false ends the process without running the event loop.
    bool OnInitImpl();
    void OnInitCmdLine(wxCmdLineParser& parser);
    bool OnCmdLineParsed(wxCmdLineParser& parser);

    bool writeConfigString(const wxString& key, const wxString& value) override;
    bool writeConfigBool(const wxString& key, bool value) override;
    bool writeConfigLong(const wxString& key, long value, bool flush) override;
    bool readConfigString(const wxString& key, wxString& out) override;
    bool readConfigStringDefault(const wxString& key, wxString& out, const wxString& defaultValue) override;
    wxString getConfigString(const wxString& key, const wxString& defaultValue) override;
    bool readConfigLongDefault(const wxString& key, long& out, long defaultValue) override;
    long getConfigLong(const wxString& key, long defaultValue) override;
    int getConfigInt(const wxString& key, int defaultValue) override;
    bool getConfigBool(const wxString& key, bool defaultValue) override;
    wxString getConnectionIpAsString(uint16_t connectionId) override;
    wxString getSslPeerInfoString(uint16_t connectionId) override;

    // A command answer or start-up text for the user: the -r file, else standard error for a
    // daemon, else standard output.
    void responseOutputter(const wxString& text);
    // The console cannot ask: logs the question and answers yes (2).
    static int askQuestion(const wxString& question);
    // The client driver, or none while this platform has no driver.
    ClientDriver* getClientDriver();

    // Runs on the main thread after SIGTERM arrived.
    void handleTerminationSignal();
    // Main thread: the level of records the log takes, by debugMode (debug records only in a
    // debug run).
    void applyLogLevel();

    bool qualifyByName = false;
    bool qualifyByInterface = false;
    bool debugMode = false;
    bool autoFindDefault = false;
    bool deleteConfigOnExit = false;
    Controller* controller = nullptr;
    // Atomic: control-channel threads ask it for connection texts while start-up sets it.
    std::atomic<ConnectionManager*> connectionManager{nullptr};
    bool daemon = false;
    bool adminMode = false;
    bool preferIpv6 = false;
    // Read without a lock by the client driver's threads.
    std::atomic<bool> traceMsgs{false};
    wxString logTarget;
    wxString configFile;
    wxString language;
    wxString redirectFile;
    // The client driver, owned here. Set on the main thread by getClientDriver only once the
    // driver has started; cleared and deleted only by onShutdown. Loaded by the main thread
    // and by the server connections' reader threads (ProtocolHandler::forwardToDriver): what
    // they load is always a driver that started, and it stays alive (stopped, at most) until
    // onShutdown, which runs only after every connection, and with it every reader thread,
    // is gone.
    std::atomic<ClientDriver*> clientDriver{nullptr};
    IPCServer* ipcServer = nullptr;
    CustomLog* activeLog = nullptr;
    wxString controlCommand;
    // -t was given, even with an empty text: the user asked for one request, not an instance.
    bool controlCommandGiven = false;
    wxString debugStartTime;
    wxAppConsole* consoleApp;
    ConfigStore config;
    // Every live connection's record and the per-device lists, reached only through the guard
    // that connections.lock() returns.
    ConnectionRecords connections;
    // Lines of the main thread's handlers that a peer can repeat at will and that belong to no
    // connection's record (the key password a reverse TLS peer makes us ask for); the lines of
    // one connection go through its record's limiter.
    RateLimitedLog serverLines;

    // The application's own handlers, bound at start-up in this order of ids:
    // 29, 34, 48, 60, 61, 51, 52, 53, 50, 49, 58, 82, 10, 5, 4, 14, 15, 46, 47, 54, 57, 56, 55,
    // 59, 63, 72, 73, 79, 83, 3, 84, 26, 86, 87, 88, 89, 90, 106.
    // Start-up binds them; a fuzz target binds them on an application it did not start. Once.
    void bindHandlers();
    void handleAppExitRequest(wxThreadEvent& event);
    void onShutdown(wxThreadEvent& event);
    void handleToggleAutoFind(wxThreadEvent& event);
    void handleToggleReverseLookup(wxThreadEvent& event);
    void handleToggleSSLReverseLookup(wxThreadEvent& event);
    void handleToggleAutoUseDevicePort(wxThreadEvent& event);
    void handleToggleAutoUseDevice(wxThreadEvent& event);
    void handleToggleAutoUsePort(wxThreadEvent& event);
    void handleToggleAutoUseHub(wxThreadEvent& event);
    void handleToggleAutoUseAll(wxThreadEvent& event);
    void handleUseDeviceRequest(wxThreadEvent& event);
    void handlePresaveDevicePassword(wxThreadEvent& event);
    void handleDisableAutoFind(wxThreadEvent& event);
    void handleToggleDebugMode(wxThreadEvent& event);
    void handleDebugFinished(wxThreadEvent& event);
    void handleConnectionEvent(wxThreadEvent& event);
    void handleDeviceEvent(wxThreadEvent& event);
    void handleBindAck(wxThreadEvent& event);
    void handleUnbindAck(wxThreadEvent& event);
    void handleAutoUseDevicePortRequest(wxThreadEvent& event);
    void handleAutoUsePortRequest(wxThreadEvent& event);
    void handleAutoUseHubRequest(wxThreadEvent& event);
    void handleAutoUseDeviceRequest(wxThreadEvent& event);
    void handleStopUsingDevice(wxThreadEvent& event);
    void handleDebugCommand(wxThreadEvent& event);
    void handleDeviceBound(wxThreadEvent& event);
    void handleIgnoreDevice(wxThreadEvent& event);
    void handleUserCommand(wxThreadEvent& event);
    void handleSynchronousGetPassword(wxThreadEvent& event);
    void storeCustomEventHandler(wxThreadEvent& event);
    void handleCustomEvent(wxThreadEvent& event);
    void handleRenameDevice(wxThreadEvent& event);
    void handleClearAutoUse(wxThreadEvent& event);
    void handleStopUsingAll(wxThreadEvent& event);
    void handleStopUsingAllLocal(wxThreadEvent& event);
    void handlePowerCyclePort(wxThreadEvent& event);
    void handleInstallServiceRequest(wxThreadEvent& event);
    void handleComPortName(wxThreadEvent& event);

    // Delays read from the configuration are kept between 0 and this many seconds.
    static constexpr long kMaxDelaySeconds = 3600;
    // How long a use request counts as outstanding without an answer, from the moment it left
    // for the server (its before-bind scripts done). Tests shorten it.
    std::chrono::milliseconds useAnswerTimeout{std::chrono::seconds(10)};

    // --- Device use (app/use/) ---
    // The text that names a server inside configuration keys: its name (its serial when
    // qualifyByName is off), then "|" and the interface name when qualifyByInterface is on
    // and the name is not empty. Pure.
    wxString getServerQualifier(const wxString& serverName, const wxString& serverSerial,
                                const wxString& interfaceName) const;
    // Posts EVT_USE_DEVICE for the device after the delay (clamped to 0..kMaxDelaySeconds); a
    // device already waiting for a delayed use is not scheduled twice.
    void delayedUse(uint32_t address, uint16_t connectionId, long seconds);
    // A whole number of seconds read the way C atoi reads (leading blanks, a sign, the digits
    // up to the first other character; 0 without digits), clamped to 0..kMaxDelaySeconds.
    static long parseDelaySeconds(const wxString& text);
    // Queues one event script; it runs on the script thread (ScriptRunner).
    void executeClientHook(const wxString& key, const wxString& command);
    // The saved password of a device, or an empty text; empty too once the server rejected it.
    // This one takes the records' lock itself: never call it while holding a guard.
    wxString findPresavedPassword(uint32_t address, uint16_t connectionId);
    // The same under the caller's guard.
    wxString findPresavedPassword(ConnectionRecords::Locked& records, uint32_t address, uint16_t connectionId);
    // After a successful bind: stores the password handed in for the device before.
    void commitPresavedPassword(ConnectionRecords::Locked& records, uint32_t address, uint16_t connectionId);
    void handleBindAckSucceeded(const BindAckEvent& ack);
    void handleBindAckFailed(const BindAckEvent& ack);
    void postToggleAutoUse(uint32_t address, uint16_t connectionId, int eventId);
    // Schedules the port's power-on a second from now, for a power cycle; false (logged) when
    // it cannot be scheduled, and the cycle must not switch the port off.
    bool delayedPortPower(uint32_t address, uint16_t connectionId);

    // The qualifier of a connection's server from its snapshot, empty without a record.
    wxString qualifierOf(ConnectionRecords::Locked& records, uint16_t connectionId);
    // The first of the keys that exists, with its command; false when none does.
    bool firstScript(const std::vector<wxString>& keys, ScriptRunner::Script& script);

    // Runs the event scripts (one at a time, off the main thread) and the delayed posts.
    ScriptRunner scriptRunner;
    DelayedEvents delayedEvents;

    // Posts a message box that the server of connectionId caused; the console writes each box
    // as a line, so they are limited like that connection's lines. Takes the records' lock
    // itself: never call it while holding a guard.
    void postServerMessageBox(uint16_t connectionId, const char* kind, const wxString& text, int style);

private:
    bool start();
    void initAdminIfSet();
    bool startIPCServer();
    void initializeAndLoadConfig();
    bool daemonize();
    // Ends start-up as failed: exit status 1, the reason in the log and, in the foreground,
    // on standard error.
    void failStartup(const wxString& reason);
    // Tells the waiting parent of a daemon how start-up ended (0: running).
    void reportStartupResult(int status);
    void chooseLogTarget();
    void toggleLookupSwitch(const wxString& key, const wxString& serviceName);
    void postLookupControl(const wxString& serviceName, int action);
    void stopIPCServer();
    void deleteConnectionManager();

    EventBindings handlerBindings;
    // Set by the first exit request; later ones do nothing.
    bool exitRequested = false;
    // The daemon's end of the pipe its parent waits on; -1 when there is none.
    int startupReportFd = -1;
};
