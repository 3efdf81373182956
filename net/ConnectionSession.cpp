// The opening of a session and its keep-alive: the start of the reader (which connects when
// it must), client hello, the server's hello, the creation of the ProtocolHandler, pings and
// time replies.

#include <ctime>

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/LocalClock.h"
#include "app/ThreadStart.h"
#include "app/WorkerLogRelay.h"
#include "net/ClientHello.h"
#include "net/Connection.h"
#include "net/PayloadWriter.h"
#include "net/ProtocolHandler.h"
#include "net/ServerHello.h"
#include "net/Transport.h"

namespace {

// Shown to the user when a server speaks another protocol version.
constexpr const char* kDownloadAddress = "https://portvane.example.org/download";

} // namespace

MsgPtr buildTimeReply()
{
    MsgPtr reply = allocMessage(MSG_TIME_REPLY, 4);
    if (reply)
        stampTimeReply(reply.get());
    return reply;
}

void stampTimeReply(MsgHeader* reply)
{
    putLe32(msgPayload(reply), static_cast<uint32_t>(std::time(nullptr)));
}

// Start ------------------------------------------------------------------------------------

void Connection::start()
{
    // Asked once, here: a transport from a reverse listener comes with its socket.
    needsConnect = transport->isClosed();
    wxString why;
    if (upkeep.schedule(this, ConnectionUpkeep::Millis(0), [this] { return startReader(); }, why))
        return;
    logLine(wxLOG_Error, wxString::Format("Connection %u could not start: %s", unsigned{flags.connectionId}, why));
    requestExplainedClose();
}

ConnectionUpkeep::Millis Connection::startReader()
{
    if (!closing.load() && !startOwnThread(readerThread, &Connection::readerThreadRoutine, "reader"))
        requestExplainedClose();
    return ConnectionUpkeep::kDone;
}

bool Connection::startOwnThread(std::thread& slot, void (Connection::*routine)(), const char* what)
{
    wxString why;
    if (startThread(slot, why, routine, this))
        return true;
    logLine(wxLOG_Error, wxString::Format("Connection %u could not start its %s thread: %s",
                                          unsigned{flags.connectionId}, what, why));
    return false;
}

bool Connection::openSession()
{
    if (!lockTransportUnlessClosing())
        return false;
    if (needsConnect) {
        state.store(kStateConnecting);
        postConnectionEvent();
        const wxString failure = transport->connect();
        // A close that arrived while connecting cut it short (the transport's close ends the
        // wait): that is our doing, not the server's failure. The close waits for this lock
        // and then ends the session; there is no point in starting one.
        if (closing.load()) {
            transportLock.unlock();
            return false;
        }
        if (!failure.empty()) {
            closeOnConnectError(failure);
            transportLock.unlock();
            delayedClose();
            return false;
        }
    }
    const bool started = startSession();
    transportLock.unlock();
    return started;
}

bool Connection::startSession()
{
    connectedTime.store(localWallClockSeconds());
    flags.noteWriteProgress();
    state.store(kStateStarted);
    postConnectionEvent();
    if (!startOwnThread(writerThread, &Connection::writerThreadRoutine, "writer")) {
        requestExplainedClose();
        return false;
    }
    queueMessage(buildClientHello(helloUserName, helloHostName));
    // A ping right away, then one per interval from the upkeep.
    queueMessage(allocMessage(MSG_PING, 0));
    wxString why;
    if (!upkeep.schedule(this, std::chrono::seconds(pingInterval), [this] { return keepAlive(); }, why)) {
        logLine(wxLOG_Error, wxString::Format("Connection %u could not schedule its pings: %s",
                                              unsigned{flags.connectionId}, why));
        requestExplainedClose();
        return false;
    }
    return true;
}

bool Connection::handleServerHello(const MsgHeader& hello)
{
    if (!lockTransportUnlessClosing())
        return false;
    bindToProtocolHandler(hello);
    state.fetch_or(kStateHelloBit);
    postConnectionEvent();
    transportLock.unlock();
    return true;
}

void Connection::bindToProtocolHandler(const MsgHeader& message)
{
    ServerHello hello = parseServerHello(message);
    if (hello.result == ServerHello::Result::WrongVersion) {
        peerLog.log(wxLOG_Error,
                    "Protocol version %d is not handled. You need to upgrade your client AND server. "
                    "Please visit %s to download",
                    int{hello.protocolVersion}, kDownloadAddress);
        return;
    }
    if (hello.result == ServerHello::Result::TooShort) {
        // Without the fields every hello carries the server cannot be told apart or used.
        peerLog.log(wxLOG_Error, "Server hello of connection %u is too short (%u bytes, at least %u expected), closing it",
                    unsigned{flags.connectionId}, hello.payloadLength, kServerHelloMinLength);
        requestExplainedClose();
        return;
    }
    applyServerHello(hello);

    // The ProtocolHandler binds handlers, which only the main thread may do; the reader waits
    // for it so that every later message finds it in place.
    std::unique_lock<std::mutex> lock(handoffLock);
    postExtraLongEvent(EVT_CREATE_PROTOCOL_HANDLER, flags.connectionId);
    handoffCondition.wait(lock, [&] { return handoffDone; });
}

void Connection::applyServerHello(const ServerHello& hello)
{
    {
        std::lock_guard<std::mutex> lock(factsLock);
        ConnectionFacts& f = serverFacts;
        if (hello.hasServerName)
            f.serverName = hello.serverName;
        f.serverSerial = hello.serverSerial;
        f.uuid = hello.uuid;
        if (hello.hasRemoteAdmin)
            f.remoteAdmin = hello.remoteAdmin;
        if (hello.hasHostname)
            f.hostname = hello.hostname;
        if (hello.hasInterfaceName)
            f.interfaceName = hello.interfaceName;
        if (hello.hasFarreach) {
            f.farreachAvailable = hello.farreachAvailable;
            f.farreachEnabled = hello.farreachEnabled;
            f.farreachId = hello.farreachId;
        }
        if (hello.hasFarreachPin) {
            f.farreachPin = hello.farreachPin;
            f.farreachAuthorized = hello.farreachAuthorized;
        }
        if (hello.hasUasp)
            f.uaspSupported = hello.uaspSupported;
    }
    serverMajor.store(hello.major);
    serverMinor.store(hello.minor);
    serverRevision.store(hello.revision);
}

void Connection::handleCreateProtocolHandler(wxThreadEvent& event)
{
    if (event.GetExtraLong() != long{flags.connectionId}) {
        event.Skip();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(handoffLock);
        // Once a close has been requested no handler is made: its bindings would outlive it.
        if (!closeRequested && !protocolHandler) {
            auto handler = std::make_unique<ProtocolHandler>(*this);
            queueMessage(allocMessage(MSG_CLIENT_READY, 0));
            // Its receive thread is started by the reader, off this thread.
            protocolHandler = std::move(handler);
        }
        handoffDone = true;
    }
    handoffCondition.notify_all();
}

ConnectionUpkeep::Millis Connection::keepAlive()
{
    if (closing.load() || closeIfDead())
        return ConnectionUpkeep::kDone;
    queueMessage(allocMessage(MSG_PING, 0));
    return std::chrono::seconds(pingInterval);
}

bool Connection::closeIfDead()
{
    if (sendQueueFull()) {
        // The reader is held back by the full queue, so the server's silence is ours; what
        // counts is whether the server takes anything at all.
        const int64_t idleMs = ConnectionFlags::steadyMs() - flags.lastWriteProgressMs.load();
        if (idleMs < int64_t{pingTimeout} * 1000)
            return false;
        peerLog.log(wxLOG_Message,
                    "Server of connection %u has read nothing for %d s while its send queue is full, shutting down "
                    "connection %u...",
                    unsigned{flags.connectionId}, pingTimeout, unsigned{flags.connectionId});
        requestExplainedClose();
        return true;
    }
    // A full receive queue holds the reader too, and so does a kernel that takes a transfer
    // reply slowly: then we are the slow side.
    if (readerHeld.load(std::memory_order_acquire))
        return false;
    if (ProtocolHandler* handler = currentProtocolHandler(); handler && handler->receiveQueueFull())
        return false;
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    {
        std::lock_guard<std::mutex> lock(receiveTimeLock);
        if (now.tv_sec - lastReceiveTime.tv_sec < pingTimeout)
            return false;
    }
    peerLog.log(wxLOG_Message, "Server ping timeout, shutting down connection %u...", unsigned{flags.connectionId});
    requestExplainedClose();
    return true;
}
