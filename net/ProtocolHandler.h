#pragma once

// The protocol of one connection whose server hello was accepted. Towards the server: a table
// of 256 message handlers indexed by the type byte, a receive queue that the connection's
// reader fills and a receive thread that calls the handler of each message in arrival order.
// Towards the application: 22 handlers bound on the application object for the events that
// ask something of a server; each passes on what is addressed to another connection.
//
// Threads:
//   main thread     constructor (the connection holds its handoff lock), start, unbindEvents
//                   (the connection's close handler), the 22 event handlers.
//   reader thread   putMessage, waitForReceiveRoom, dispatchMessage of transfer replies.
//   receive thread  rxThreadRoutine and every message handler. Before a message whose
//                   handler may post an event it waits while the main thread has too many
//                   events to handle (app/EventBus), so a flood stays in this queue, and
//                   through the reader's wait at the socket, instead of the event queue.
//   upkeep thread   receiveQueueFull (the connection's keep-alive).
//   shutdown thread wakeReceiveWaiters, stop and the destructor, after the reader has been
//                   joined and after the close handler removed the bindings.
// receiveLock guards receiveQueue and receiveQueueBytes; massStorageLock guards
// massStorageDevices, which the main thread changes (handleDeviceEvent) while the receive
// thread looks addresses up in it (handleCtrlTransferAck); useRequestLock guards
// outstandingUseRequests (main thread adds, receive thread takes).

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <wx/event.h>
#include <wx/object.h>

#include "app/EventBus.h"
#include "app/RateLimitedLog.h"
#include "net/Message.h"

class ClientDriver;
class Connection;

class ProtocolHandler : public wxObject {
public:
    // Bytes (msgQueuedCost) the receive queue may hold before the connection's reader stops
    // reading from the socket. putMessage never refuses: the bound holds back the server.
    static constexpr size_t kReceiveQueueLimit = 4 * 1024 * 1024;

    explicit ProtocolHandler(Connection& connection);
    ~ProtocolHandler() override;

    // Starts the receive thread; false, with a line that says so, when the system made none.
    bool start();
    // Ownership passes to the queue; a null entry ends the receive thread.
    void putMessage(MsgPtr message);
    // The reader's wait before it reads the next message, while the queue holds
    // kReceiveQueueLimit bytes or more; waited tells that it did wait. False once giveUp is
    // set (wakeReceiveWaiters makes the wait see it) or the handler is stopping.
    bool waitForReceiveRoom(const std::atomic<bool>& giveUp, bool& waited);
    void wakeReceiveWaiters();
    bool receiveQueueFull();
    // Queues the stop entry and joins the receive thread.
    void stop();
    // The receive thread's step for one message: the table's handler, after the message's
    // payload was found long enough for it; anything else is logged and freed. Tests and
    // fuzzers call it directly, without the receive thread.
    void dispatchMessage(MsgPtr message);
    // Replies to the client driver's transfer requests: the connection's reader dispatches them
    // itself (their handlers post no event and only hand the reply to the driver, after the
    // isochronous rebuild and the UASP check).
    static bool isTransferReply(uint8_t type);
    void unbindEvents();
    bool isMassStorageDevice(uint32_t address);
    void setMassStorageDevice(uint32_t address, bool isMassStorage);
    // A use request for the device went to the server (main thread); a bind acknowledgement
    // is taken only while one is outstanding (receive thread), so that no server can attach a
    // device this client did not ask for.
    void noteUseRequest(uint32_t address);
    bool takeUseRequest(uint32_t address);

    // Message handlers, receive thread; each owns the message it is given.
    void forwardToDriver(MsgPtr message);
    void handleUnbindAckMsg(MsgPtr message);
    void handleCtrlTransferAck(MsgPtr message);
    void handleDeviceMsg(MsgPtr message);
    void handleServerCoalescableMessageBox(MsgPtr message);
    void handleBindAckMsg(MsgPtr message);
    void handleServerConfigChangedMsg(MsgPtr message);
    void handleServerMessageBox(MsgPtr message);
    void handlePowerPortAck(MsgPtr message);
    void handleStartServerAdmin(MsgPtr message);
    void handleRemoteExecResponse(MsgPtr message);
    void handleListReverseClientsAck(MsgPtr message);
    void handleRemoteUseDevice(MsgPtr message);
    void handleIsoAckMsg(MsgPtr message);
    void handleServerText(MsgPtr message);
    void handleGetTimeInUseAck(MsgPtr message);

    // Event handlers, main thread.
    void handlePerformUseDevice(wxThreadEvent& event);
    void handlePerformStopUsingDevice(wxThreadEvent& event);
    void handleRenameServer(wxThreadEvent& event);
    void handleRenameServerByHostnamePort(wxThreadEvent& event);
    void handleSetDeviceNickname(wxThreadEvent& event);
    void handleCustomEvent(wxThreadEvent& event);
    void handlePortPowerControl(wxThreadEvent& event);
    void handleServerAdminRequest(wxThreadEvent& event);
    void handleRemoteExecRequest(wxThreadEvent& event);
    void handleEncryptedRequest(wxThreadEvent& event);
    void handleIgnoreDevice(wxThreadEvent& event);
    void handleReverseClientRequest62(wxThreadEvent& event);
    void handleReverseClientRequest63(wxThreadEvent& event);
    void handleServerTextRequest80(wxThreadEvent& event);
    void handleListReverseClients(wxThreadEvent& event);
    void handleServerRequest78(wxThreadEvent& event);
    void handleGetTimeInUse(wxThreadEvent& event);
    void handleUseDeviceWithPassword(wxThreadEvent& event);
    void handleToggleFarreach(wxThreadEvent& event);
    void handleDeviceEvent(wxThreadEvent& event);
    void handleClaimPort(wxThreadEvent& event);
    void handleReleasePort(wxThreadEvent& event);

    using MessageHandler = void (ProtocolHandler::*)(MsgPtr);

private:
    void bindEvents();
    void rxThreadRoutine();
    MsgPtr takeNextReceived();
    // True for messages whose handler may post an event; the transfer replies go to the
    // client driver, which holds back on its own.
    bool mayPostEvent(uint8_t type) const;
    // Hands a built request to the connection; a request that could not be built is logged.
    void queueRequest(MsgPtr request);
    // Posts a message box for the user (which the console writes to the log), within this
    // connection's allowance of them.
    void postMessageBox(int id, const wxString& text, int32_t style);
    // How an event names the server it is for: by connection id (any width, compared with
    // the 16-bit id widened), by the serial the server announced (exactly, letter case
    // counts), or by the host name and port it is reached at.
    bool isThisConnection(uint32_t connectionId) const;
    bool isThisServer(const wxString& serverSerial) const;
    bool isThisHostAndPort(const wxString& hostname, uint32_t port) const;

    struct MessageTable {
        std::array<MessageHandler, 256> handlers{};
        std::array<uint32_t, 256> minimumPayload{};
    };
    static const MessageTable& messageTable();

    const MessageTable& table;
    std::mutex receiveLock;
    std::condition_variable receiveCondition;
    // Signalled when the queue falls below its bound, and at the stop.
    std::condition_variable receiveRoomCondition;
    std::deque<MsgPtr> receiveQueue;
    size_t receiveQueueBytes = 0;
    // Lines caused by what the server sends, on the receive thread.
    RateLimitedLog peerLog;
    std::atomic<ClientDriver*>& clientDriver;
    Connection& connection;
    std::thread receiveThread;
    std::mutex massStorageLock;
    std::set<uint32_t> massStorageDevices;
    std::mutex useRequestLock;
    // Device address -> use requests not answered yet (each answer settles one).
    std::map<uint32_t, uint32_t> outstandingUseRequests;
    // Set by stop: a receive thread held back by a full driver queue gives up its message, and
    // one held back by the event backlog or a reader by the full receive queue stops waiting.
    std::atomic<bool> stopping{false};
    EventBindings bindings;
};
