#pragma once

// The client's side of one connection to one server: its transport, its send queue and the
// threads that move messages, the server's facts from its hello, and the ProtocolHandler
// that exists once the hello has been accepted. The ConnectionManager creates it under its
// map lock, starts it, and deletes it on the main thread after the closed snapshot.
//
// Threads:
//   main thread     constructor, start, the four event handlers, the creation of the
//                   ProtocolHandler, the destructor.
//   upkeep thread   (net/ConnectionUpkeep.h, one for every connection) starts the reader
//                   thread and the shutdown thread, so the main thread makes none; queues the
//                   pings and asks for the close of a silent connection, and of one whose
//                   server has read nothing for the ping timeout while the send queue is full.
//   reader thread   connects when the transport has no socket yet (after a failed connect it
//                   waits 3 s, or until the shutdown begins, asks for the close and ends);
//                   runs startSession under transportLock, which starts the writer; then is
//                   the only caller of Transport::readMsg: answers time requests, hands the
//                   server hello to bindToProtocolHandler under transportLock, starts the
//                   ProtocolHandler's receive thread, and hands every later message to the
//                   ProtocolHandler. Before each read it waits while the send queue or the
//                   ProtocolHandler's receive queue is full, so a server that sends faster
//                   than we can answer or handle meets TCP back-pressure instead of growing
//                   our memory.
//   writer thread   the only caller of Transport::sendMsg.
//   shutdown thread exactly one per connection, started for the first close request; the last
//                   thing it does is post the closed snapshot; the destructor joins it.
//   any thread      queueMessage, postConnectionEvent, facts, the getters; waitForSendRoom,
//                   holdForSender and sendHeld on any thread but the main one.
// An idle connection so holds three threads: reader, writer and the ProtocolHandler's.
//
// Locks, outer to inner: the ConnectionManager's map lock; transportLock (connect and
// session start, hello handling, shutdown); handoffLock (protocolHandler, handoffDone);
// sendLock (sendQueue, sendQueueBytes, timeReplyWaiting, transmitting, directSenders) or the
// ProtocolHandler's receive lock; the configuration's lock comes after all of them (the
// program's order stands in app/ConnectionRecords.h). factsLock (the server's texts and identity),
// receiveTimeLock (lastReceiveTime) and wakeLock (the pause after a failed connect) are taken
// alone. The upkeep's jobs take none of these across their work, so the shutdown may wait
// for a running one (ConnectionUpkeep::cancel). closeRequested is used on the main thread
// only.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <wx/event.h>
#include <wx/string.h>

#include "app/EventBus.h"
#include "app/RateLimitedLog.h"
#include "app/payloads/ConnectionEvent.h"
#include "net/ConnectionFlags.h"
#include "net/ConnectionUpkeep.h"
#include "net/Message.h"
#include "net/TransportGate.h"

class Application;
class ClientDriver;
class ProtocolHandler;
class Transport;
struct ServerHello;

// The keep-alive answer to MSG_TIME_REQUEST: a u32 of the wall-clock seconds since 1970.
MsgPtr buildTimeReply();
// Writes the current time into a time reply.
void stampTimeReply(MsgHeader* reply);

// What the server told about itself, copied as a whole so that no text is read while another
// thread replaces it.
struct ConnectionFacts {
    wxString serverName;
    wxString serverSerial;
    wxString hostname;
    wxString interfaceName;
    bool remoteAdmin = false;
    std::array<uint8_t, 16> uuid{};
    uint8_t farreachAvailable = 0;
    uint8_t farreachEnabled = 0;
    std::array<uint8_t, 16> farreachId{};
    std::array<uint8_t, 4> farreachPin{};
    int8_t farreachAuthorized = 0;
    uint8_t uaspSupported = 0;
};

class Connection : public wxEvtHandler {
public:
    // State values published in every snapshot.
    enum : int32_t { kStateNew = -2, kStateStarted = 1, kStateHelloReceived = 3, kStateConnecting = 4, kStateClosed = 8 };
    // Added to kStateStarted once the server hello has been handled, accepted or refused.
    static constexpr int32_t kStateHelloBit = 0x02;
    // Bytes (msgQueuedCost) the send queue may hold before the reader stops reading from the
    // socket. Nothing queued is ever dropped: the bound holds back the server, not our
    // senders, and one message larger than the bound still goes out.
    static constexpr size_t kSendQueueLimit = 4 * 1024 * 1024;

    // Takes ownership of transport and becomes its owning connection.
    Connection(Application* application, std::atomic<ClientDriver*>& clientDriver, uint16_t connectionId,
               Transport* transport, const wxString& serverSerial);
    ~Connection() override;

    // Main thread, once: has the reader thread started, which connects first when the
    // transport has no socket, and then starts the session.
    void start();

    // Any thread. Hands a message to the writer; it is sent in queue order, or freed with the
    // connection when the writer has ended. Never waits, so the main thread may call it.
    void queueMessage(MsgPtr message);
    // The client driver's way to send a transfer request, any thread but the main one. Under
    // the connection manager's map lock the caller takes a hold (false when the connection is
    // closing), which keeps the connection until sendHeld has returned; sendHeld, outside the
    // map lock, ends the hold. While the send queue holds kSendQueueLimit bytes or more it
    // waits for room (the kernel's requests are held back, not dropped); then it sends on the
    // calling thread when nothing is queued and nobody is sending (no wake-up of the writer
    // per transfer), and otherwise queues behind what waits. False, the caller still owning
    // the message, when the connection began closing or abandon was set meanwhile.
    bool holdForSender();
    bool sendHeld(MsgPtr& message, const std::atomic<bool>& abandon);
    // Any thread but the main one, before queuing on behalf of a peer that may send faster
    // than the server reads: waits while the send queue holds kSendQueueLimit bytes or more.
    // False when the connection began closing meanwhile.
    bool waitForSendRoom();
    // Bytes (msgQueuedCost) waiting in the send queue.
    size_t queuedSendBytes();
    // Senders that hold the connection now (holdForSender until sendHeld returns).
    int heldSenders();
    void postConnectionEvent();
    ConnectionEvent snapshot() const;
    ConnectionFacts facts() const;
    // Takes over what an accepted server hello tells; fields the hello lacks keep their value.
    // The reader thread calls it for the hello; tests and fuzzers call it to stand in for one.
    void applyServerHello(const ServerHello& hello);

    uint16_t getConnectionId() const { return flags.connectionId; }
    wxString getServerSerial() const;
    Transport* getTransport() const { return transport.get(); }
    std::atomic<ClientDriver*>& getClientDriver() const { return clientDriver; }
    int32_t getState() const { return state.load(); }
    uint8_t getServerMajor() const { return serverMajor.load(); }
    uint8_t getServerMinor() const { return serverMinor.load(); }
    uint8_t getServerRevision() const { return serverRevision.load(); }

    // Event handlers, main thread.
    void handleClose(wxThreadEvent& event);
    void handleServerConfigChanged(wxThreadEvent& event);
    void handleSetDebugLevel(wxThreadEvent& event);
    void handleCreateProtocolHandler(wxThreadEvent& event);

private:
    void readPingSettings();
    // Takes transportLock unless the shutdown has begun: the shutdown holds the lock while it
    // joins the reader thread, so it may not wait for it unconditionally.
    bool lockTransportUnlessClosing();
    // The reader thread's first part: connects when needed and starts the session; false when
    // there is nothing to read.
    bool openSession();
    // Starts the writer, queues the client hello and the first ping and schedules the
    // keep-alive; false when something of that could not start (the close is asked for).
    bool startSession();
    void bindToProtocolHandler(const MsgHeader& hello);
    bool handleServerHello(const MsgHeader& hello);
    void closeOnConnectError(const wxString& failure);
    // After a failed connect: the close follows 3 s later, unless a shutdown begins first.
    void delayedClose();
    // Posts this connection's close request unless its shutdown has already begun.
    void requestClose();
    // The same after a line that said why the connection closes.
    void requestExplainedClose();
    // Waits up to seconds; true when the shutdown began meanwhile.
    bool pauseUnlessClosing(int seconds);
    // Starts one of this connection's threads; false, with a line that says so, when the
    // system made none.
    bool startOwnThread(std::thread& slot, void (Connection::*routine)(), const char* what);
    void queueStopEntry();
    // At most one time reply waits in the send queue: a server that asks again before reading
    // the first gets that one, stamped when it leaves.
    void queueTimeReply();
    MsgPtr takeNextToSend();
    bool waitForSendRoom(bool& waited);
    bool sendQueueFull();
    // Sends message on this thread; the caller holds the turn (transmitting) and a hold.
    void sendDirect(MsgPtr message);
    // Ends a hold taken by holdForSender and wakes who waits for it; sendLock is held, and the
    // caller touches nothing of the connection after unlocking it.
    void releaseHold();
    void stampReceiveTime();
    // The reader's wait before its next read, while the send queue or the ProtocolHandler's
    // receive queue is full; false when the connection is closing.
    bool waitForRoomToRead(ProtocolHandler* handler);
    // The upkeep's jobs: the reader's start, each keep-alive round (a ping, unless the
    // connection is found dead), and the shutdown thread's start (tried again a second later
    // when the system made no thread).
    ConnectionUpkeep::Millis startReader();
    ConnectionUpkeep::Millis keepAlive();
    ConnectionUpkeep::Millis startShutdownThread();
    // Main thread: has the shutdown thread started.
    void startShutdown();
    // The keep-alive's judgement after each interval: true when it asked for the close.
    bool closeIfDead();
    ProtocolHandler* currentProtocolHandler();

    // The shutdown's work; false when the connection was already closed.
    bool teardown();
    // Once closing is set: ends the reader's waits for room in either queue.
    void wakeReaderWaits();

    void readerThreadRoutine();
    // The reader's part after the session has started.
    void readMessages();
    void writerThreadRoutine();
    void shutdownThreadRoutine();

    Application* application;
    std::atomic<ClientDriver*>& clientDriver;
    std::unique_ptr<Transport> transport;
    ConnectionFlags flags;

    mutable std::mutex factsLock;
    ConnectionFacts serverFacts;
    std::atomic<uint8_t> serverMajor{0};
    std::atomic<uint8_t> serverMinor{0};
    std::atomic<uint8_t> serverRevision{0};
    std::atomic<int32_t> connectedTime{0};
    std::atomic<int32_t> state{kStateNew};

    ConnectionUpkeep& upkeep;
    // Set by start: the transport has no socket, the reader connects first.
    bool needsConnect = false;
    int pingInterval = 3;
    int pingTimeout = 10;
    wxString helloUserName;
    wxString helloHostName;

    TransportGate transportLock;

    std::mutex sendLock;
    std::condition_variable sendCondition;
    // Signalled when the send queue falls below its bound, and at the close.
    std::condition_variable sendRoomCondition;
    std::deque<MsgPtr> sendQueue;
    size_t sendQueueBytes = 0;
    // Someone (the writer or a direct sender) is writing a message; the other waits its turn,
    // so messages leave in the order they were handed over.
    bool transmitting = false;
    // Senders that hold the connection (holdForSender); the shutdown waits for them.
    int directSenders = 0;
    bool timeReplyWaiting = false;

    std::mutex handoffLock;
    std::condition_variable handoffCondition;
    bool handoffDone = false;
    std::unique_ptr<ProtocolHandler> protocolHandler;

    std::mutex receiveTimeLock;
    timespec lastReceiveTime{};
    // The reader is held back by this client: it waits for room in the send or receive queue,
    // or hands a transfer reply to the kernel (bounded by the kernel sockets' write limit). The
    // keep-alive does not judge the server's silence meanwhile; the reader stamps the receive
    // time before it clears this, so the judge never sees the wait end without the stamp.
    std::atomic<bool> readerHeld{false};

    std::mutex wakeLock;
    std::condition_variable wakeCondition;
    // Set by the shutdown before anything else; from then on nobody asks for a close again,
    // and the connect and reader threads no longer wait for transportLock.
    std::atomic<bool> closing{false};
    // A line already said why this connection closes (ping timeout, a failed connect, ...).
    std::atomic<bool> closeExplained{false};

    std::thread writerThread;
    std::thread readerThread;
    // Written by the upkeep's job; read by the destructor once the job can no longer run.
    std::thread shutdownThread;
    // The first failure to start the shutdown thread was logged.
    std::atomic<bool> shutdownStartFailed{false};

    bool closeRequested = false;
    // Lines caused by what the server sends, on the reader thread.
    RateLimitedLog peerLog;
    EventBindings bindings;
};
