// A connection's life outside the hello and the shutdown: construction, the writer and reader
// threads, the snapshot and the handlers of the main thread.

#include "net/Connection.h"

#include <wx/log.h>

#include "app/Application.h"
#include "app/EventIds.h"
#include "app/ThreadStart.h"
#include "app/WorkerLogRelay.h"
#include "app/payloads/ServerConfigChangedEvent.h"
#include "app/payloads/SetDebugLevelPayload.h"
#include "net/ClientHello.h"
#include "net/PayloadWriter.h"
#include "net/ProtocolHandler.h"
#include "net/Transport.h"

Connection::Connection(Application* application, std::atomic<ClientDriver*>& clientDriver, uint16_t connectionId,
                       Transport* transport, const wxString& serverSerial)
    : application(application), clientDriver(clientDriver), transport(transport), upkeep(ConnectionUpkeep::shared())
{
    upkeep.attach();
    flags.connectionId = connectionId;
    this->transport->setConnection(&flags);
    serverFacts.serverSerial = serverSerial;
    ::clock_gettime(CLOCK_MONOTONIC, &lastReceiveTime);
    readPingSettings();
    // Looked up here, on the main thread: the user database lookups are not thread-safe, and
    // the time zone is loaded once before any connection thread asks for the local time.
    helloUserName = localUserName();
    helloHostName = localHostName();
    static std::once_flag timeZoneLoaded;
    std::call_once(timeZoneLoaded, [] { ::tzset(); });

    // Each handler but the debug level's passes on what names another connection; the router
    // leaves those out (app/EventRouter.h). The debug level names nobody: the newest
    // connection takes it.
    const EventAddress self = EventAddress::connection(connectionId);
    bindings.bindAddressed(EVT_CLOSE_CONNECTION, &Connection::handleClose, this, &connectionInExtraLong, self);
    bindings.bindAddressed(EVT_SERVER_CONFIG_CHANGED, &Connection::handleServerConfigChanged, this,
                           &connectionInPayload<ServerConfigChangedEvent>, self);
    bindings.bind(EVT_SET_SERVER_DEBUG_LEVEL, &Connection::handleSetDebugLevel, this);
    bindings.bindAddressed(EVT_CREATE_PROTOCOL_HANDLER, &Connection::handleCreateProtocolHandler, this,
                           &connectionInExtraLong, self);
}

Connection::~Connection()
{
    bindings.unbindAll();
    // The manager deletes a connection only after its closed snapshot. Should one be deleted
    // earlier (a manager destroyed without its shutdown), its reader may be waiting for this
    // very thread to create the ProtocolHandler: release it without one, then shut down here.
    closeRequested = true;
    {
        std::lock_guard<std::mutex> lock(handoffLock);
        if (protocolHandler)
            protocolHandler->unbindEvents();
        handoffDone = true;
    }
    handoffCondition.notify_all();
    // A start or shutdown job that has not run yet must not run any more.
    upkeep.cancel(this);
    if (shutdownThread.joinable())
        shutdownThread.join();
    else
        teardown();
    upkeep.detach();
    // The socket is released only now, after every thread that used it has been joined, and
    // after the manager removed this connection from its map, so no other thread can still
    // ask the transport for its peer address.
    transport.reset();
}

void Connection::readPingSettings()
{
    int interval = application->getConfigInt("/Transport/PingInterval", 3);
    int timeout = application->getConfigInt("/Transport/PingTimeout", 10);
    if (interval < 1) {
        wxLogMessage("Ping interval of %d s is too short, using 1 s", interval);
        interval = 1;
    }
    if (timeout < interval) {
        wxLogMessage("Ping timeout of %d s is shorter than the ping interval, using %d s", timeout, interval);
        timeout = interval;
    }
    pingInterval = interval;
    pingTimeout = timeout;
}

bool Connection::lockTransportUnlessClosing()
{
    return transportLock.lockUnless(closing);
}

void Connection::requestClose()
{
    if (!closing.load())
        postExtraLongEvent(EVT_CLOSE_CONNECTION, flags.connectionId);
}

void Connection::requestExplainedClose()
{
    closeExplained.store(true);
    requestClose();
}

bool Connection::pauseUnlessClosing(int seconds)
{
    std::unique_lock<std::mutex> lock(wakeLock);
    wakeCondition.wait_for(lock, std::chrono::seconds(seconds), [&] { return closing.load(); });
    return closing.load();
}

void Connection::closeOnConnectError(const wxString& failure)
{
    flags.error.store(true);
    peerLog.logText("Connect failure", wxLOG_Message, failure);
}

void Connection::delayedClose()
{
    if (!pauseUnlessClosing(3))
        requestExplainedClose();
}

// Send queue and writer ---------------------------------------------------------------------

void Connection::queueMessage(MsgPtr message)
{
    // A null block here is a failed allocation, not a stop request: only the shutdown stops
    // the writer.
    if (!message)
        return;
    {
        std::lock_guard<std::mutex> lock(sendLock);
        sendQueueBytes += msgQueuedCost(message.get());
        sendQueue.push_back(std::move(message));
    }
    sendCondition.notify_one();
}

void Connection::queueTimeReply()
{
    {
        std::lock_guard<std::mutex> lock(sendLock);
        if (timeReplyWaiting)
            return;
        MsgPtr reply = buildTimeReply();
        if (!reply)
            return;
        timeReplyWaiting = true;
        sendQueueBytes += msgQueuedCost(reply.get());
        sendQueue.push_back(std::move(reply));
    }
    sendCondition.notify_one();
}

void Connection::queueStopEntry()
{
    {
        std::lock_guard<std::mutex> lock(sendLock);
        sendQueueBytes += msgQueuedCost(nullptr);
        sendQueue.push_back(MsgPtr());
    }
    sendCondition.notify_one();
}

bool Connection::holdForSender()
{
    std::lock_guard<std::mutex> lock(sendLock);
    if (closing.load())
        return false;
    ++directSenders;
    return true;
}

void Connection::releaseHold()
{
    --directSenders;
    // Only the writer with messages waiting for this turn, or the shutdown waiting for the
    // count, needs the wake: an idle writer woken on every request costs a thread switch per
    // USB transfer. Woken while sendLock is still held: once the count is down the shutdown
    // may go on and the connection be deleted, so nothing of it may be touched after the
    // unlock, not even its condition.
    if (!sendQueue.empty() || closing.load())
        sendCondition.notify_all();
}

bool Connection::sendHeld(MsgPtr& message, const std::atomic<bool>& abandon)
{
    std::unique_lock<std::mutex> lock(sendLock);
    // At the bound the kernel's request waits, and so does the next one behind it on the
    // device's socket; nothing is dropped. The abandon flag has no condition of its own: look
    // at it again now and then.
    while (sendQueueBytes >= kSendQueueLimit && !closing.load() && !abandon.load())
        sendRoomCondition.wait_for(lock, std::chrono::milliseconds(50));
    if (!message || closing.load() || abandon.load()) {
        releaseHold();
        return false;
    }
    if (transmitting || !sendQueue.empty()) {
        // Behind what waits, so messages leave in the order they were handed over.
        sendQueueBytes += msgQueuedCost(message.get());
        sendQueue.push_back(std::move(message));
        releaseHold();
        return true;
    }
    transmitting = true;
    lock.unlock();
    sendDirect(std::move(message));
    return true;
}

void Connection::sendDirect(MsgPtr message)
{
    // One frame buffer per sending thread, kept for its next message.
    thread_local std::vector<uint8_t> frame;
    const bool sent = transport->sendMsg(message, frame);
    // Asked while the hold still keeps the connection.
    if (!sent)
        requestClose();
    std::lock_guard<std::mutex> lock(sendLock);
    transmitting = false;
    releaseHold();
}

MsgPtr Connection::takeNextToSend()
{
    std::unique_lock<std::mutex> lock(sendLock);
    // The stop entry needs no turn: a direct sender still writing is waited for by the shutdown.
    sendCondition.wait(lock, [&] { return !sendQueue.empty() && (!transmitting || !sendQueue.front()); });
    MsgPtr message = std::move(sendQueue.front());
    sendQueue.pop_front();
    if (message)
        transmitting = true;
    const bool wasFull = sendQueueBytes >= kSendQueueLimit;
    sendQueueBytes -= msgQueuedCost(message.get());
    if (message && message->type == MSG_TIME_REPLY && timeReplyWaiting) {
        timeReplyWaiting = false;
        // It may have waited behind a full queue: it tells the time it leaves at.
        stampTimeReply(message.get());
    }
    const bool roomMade = wasFull && sendQueueBytes < kSendQueueLimit;
    lock.unlock();
    if (roomMade)
        sendRoomCondition.notify_all();
    return message;
}

bool Connection::waitForSendRoom()
{
    bool waited = false;
    return waitForSendRoom(waited);
}

bool Connection::waitForSendRoom(bool& waited)
{
    std::unique_lock<std::mutex> lock(sendLock);
    if (sendQueueBytes >= kSendQueueLimit && !closing.load()) {
        waited = true;
        sendRoomCondition.wait(lock, [&] { return sendQueueBytes < kSendQueueLimit || closing.load(); });
    }
    return !closing.load();
}

bool Connection::sendQueueFull()
{
    return queuedSendBytes() >= kSendQueueLimit;
}

size_t Connection::queuedSendBytes()
{
    std::lock_guard<std::mutex> lock(sendLock);
    return sendQueueBytes;
}

int Connection::heldSenders()
{
    std::lock_guard<std::mutex> lock(sendLock);
    return directSenders;
}

void Connection::writerThreadRoutine()
{
    std::vector<uint8_t> frame;
    while (true) {
        MsgPtr message = takeNextToSend();
        if (!message)
            break;
        const bool sent = transport->sendMsg(message, frame);
        {
            std::lock_guard<std::mutex> lock(sendLock);
            transmitting = false;
        }
        if (!sent) {
            // The stream cannot be written any more; whatever waits in the queue would wait
            // for nothing, so the connection closes now rather than at the ping timeout.
            message.reset();
            requestClose();
            break;
        }
    }
    flags.writerFinished.store(true);
}

// Reader ------------------------------------------------------------------------------------

void Connection::stampReceiveTime()
{
    // Coarse, as the write stamps (ConnectionFlags::steadyMs): this runs for every message.
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    std::lock_guard<std::mutex> lock(receiveTimeLock);
    lastReceiveTime = now;
}

ProtocolHandler* Connection::currentProtocolHandler()
{
    std::lock_guard<std::mutex> lock(handoffLock);
    return protocolHandler.get();
}

bool Connection::waitForRoomToRead(ProtocolHandler* handler)
{
    // Held from before the check: a queue that the main thread empties meanwhile would
    // otherwise show the keep-alive a reader that is free, with the time of its last read.
    readerHeld.store(true, std::memory_order_relaxed);
    bool waited = false;
    const bool open = waitForSendRoom(waited) && (!handler || handler->waitForReceiveRoom(closing, waited));
    // While we held the server back, its silence was ours: the ping timeout starts afresh.
    if (waited)
        stampReceiveTime();
    readerHeld.store(false, std::memory_order_release);
    return open;
}

void Connection::readerThreadRoutine()
{
    if (openSession())
        readMessages();
}

void Connection::readMessages()
{
    ProtocolHandler* handler = nullptr;
    while (!flags.readerStop.load()) {
        if (!waitForRoomToRead(handler))
            break;
        MsgPtr message = transport->readMsg();
        if (!message)
            break;
        const uint8_t type = message->type;
        if (handler && ProtocolHandler::isTransferReply(type)) {
            // A transfer reply goes to the kernel from here: no hand-over to another thread on
            // the road of every USB transfer. Writing it waits for a slow kernel (and for the
            // device's other writers) at most the kernel sockets' write limit in all: meanwhile
            // the server's silence is ours, and its time starts once the reply has gone.
            readerHeld.store(true, std::memory_order_relaxed);
            handler->dispatchMessage(std::move(message));
            stampReceiveTime();
            readerHeld.store(false, std::memory_order_release);
            continue;
        }
        stampReceiveTime();
        if (type == MSG_TIME_REQUEST) {
            queueTimeReply();
            continue;
        }
        if (type == MSG_PING_REPLY)
            continue;
        if (handler) {
            // Everything but transfer replies keeps its order in the queue.
            handler->putMessage(std::move(message));
            continue;
        }
        if (type == MSG_SERVER_HELLO && !(state.load() & kStateHelloBit)) {
            if (!handleServerHello(*message))
                break;
            handler = currentProtocolHandler();
            if (handler && !handler->start()) {
                requestExplainedClose();
                break;
            }
            continue;
        }
        peerLog.log(wxLOG_Debug, "Connection %u: message type %u without a protocol handler dropped",
                    unsigned{flags.connectionId}, unsigned{type});
    }
    flags.readerFinished.store(true);
    // The peer closed or the stream broke: close now, so nothing waits for the ping timeout.
    if (!flags.readerStop.load())
        requestClose();
}

// Snapshot and handlers ---------------------------------------------------------------------

ConnectionFacts Connection::facts() const
{
    std::lock_guard<std::mutex> lock(factsLock);
    return serverFacts;
}

wxString Connection::getServerSerial() const
{
    std::lock_guard<std::mutex> lock(factsLock);
    return serverFacts.serverSerial;
}

ConnectionEvent Connection::snapshot() const
{
    ConnectionFacts f = facts();
    ConnectionEvent event;
    event.serverName = f.serverName;
    event.interfaceName = f.interfaceName;
    event.hostname = f.hostname;
    event.host = transport->getHost();
    event.serverSerial = f.serverSerial;
    event.serverMajor = serverMajor.load();
    event.serverMinor = serverMinor.load();
    event.serverRevision = serverRevision.load();
    event.remoteAdmin = f.remoteAdmin;
    event.port = transport->getPort();
    event.error = flags.error.load();
    event.secure = transport->isTls();
    event.connectionId = flags.connectionId;
    event.state = state.load();
    event.connectedTime = connectedTime.load();
    event.uuid = f.uuid;
    event.transportId = transport->getTransportId();
    event.farreachAvailable = f.farreachAvailable;
    event.farreachEnabled = f.farreachEnabled;
    event.farreachId = f.farreachId;
    event.farreachPin = f.farreachPin;
    event.farreachAuthorized = f.farreachAuthorized;
    return event;
}

void Connection::postConnectionEvent()
{
    postEvent(EVT_CONNECTION_STATE, snapshot());
}

void Connection::handleSetDebugLevel(wxThreadEvent& event)
{
    // Only the most recently created connection acts: it does not pass the event on.
    SetDebugLevelPayload request;
    if (!takePayload(event, request))
        return;
    MsgPtr message = allocMessage(MSG_SET_DEBUG_LEVEL, 33);
    if (!message)
        return;
    uint8_t* payload = msgPayload(message.get());
    payload[0] = request.on ? 1 : 0;
    // The field holds 32 bytes; a text that fills it has no terminating zero.
    putUtf8Field(payload + 1, 32, request.startTime);
    queueMessage(std::move(message));
}

void Connection::handleServerConfigChanged(wxThreadEvent& event)
{
    event.Skip();
    ServerConfigChangedEvent changed;
    if (!takePayload(event, changed) || changed.connectionId != flags.connectionId)
        return;
    {
        std::lock_guard<std::mutex> lock(factsLock);
        serverFacts.serverName = changed.serverName;
        serverFacts.farreachAvailable = changed.farreachAvailable;
        serverFacts.farreachEnabled = changed.farreachEnabled;
        serverFacts.farreachId = changed.farreachId;
        serverFacts.farreachAuthorized = changed.farreachAuthorized;
    }
    postConnectionEvent();
}

void Connection::handleClose(wxThreadEvent& event)
{
    event.Skip();
    long target = event.GetExtraLong();
    if (target != -1 && target != long{flags.connectionId})
        return;
    // One shutdown per connection, however many close requests arrive: a second shutdown
    // thread would touch the connection after the manager deleted it.
    if (closeRequested)
        return;
    closeRequested = true;
    {
        // From here on no ProtocolHandler is created (handleCreateProtocolHandler checks
        // closeRequested), so this is the last chance to remove its bindings.
        std::lock_guard<std::mutex> lock(handoffLock);
        if (protocolHandler)
            protocolHandler->unbindEvents();
    }
    startShutdown();
}
