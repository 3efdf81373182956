// A connection's one shutdown: asked for by whichever thread closes first, run on a thread of
// its own (on the main thread when no thread can be had), and the teardown that lets every
// thread of the connection go before anything of it is released.

#include "net/Connection.h"

#include <wx/log.h>

#include "app/ThreadStart.h"
#include "app/WorkerLogRelay.h"
#include "net/ProtocolHandler.h"
#include "net/Transport.h"

void Connection::startShutdown()
{
    wxString why;
    if (upkeep.schedule(this, ConnectionUpkeep::Millis(0), [this] { return startShutdownThread(); }, why))
        return;
    // No upkeep thread could be made, so this connection's start never ran: none of its
    // threads exists, and the shutdown has nothing to wait for.
    logLine(wxLOG_Error, wxString::Format("Connection %u closes on the main thread: %s", unsigned{flags.connectionId},
                                          why));
    shutdownThreadRoutine();
}

ConnectionUpkeep::Millis Connection::startShutdownThread()
{
    wxString why;
    if (startThread(shutdownThread, why, &Connection::shutdownThreadRoutine, this))
        return ConnectionUpkeep::kDone;
    if (!shutdownStartFailed.exchange(true))
        logLine(wxLOG_Error, wxString::Format("Connection %u could not start its shutdown thread: %s; trying again "
                                              "every second",
                                              unsigned{flags.connectionId}, why));
    return std::chrono::seconds(1);
}

void Connection::wakeReaderWaits()
{
    {
        std::lock_guard<std::mutex> lock(sendLock);
    }
    sendRoomCondition.notify_all();
    std::lock_guard<std::mutex> handoff(handoffLock);
    if (protocolHandler)
        protocolHandler->wakeReceiveWaiters();
}

void Connection::shutdownThreadRoutine()
{
    if (teardown())
        postConnectionEvent();
    // Nothing of the connection may be touched after the closed snapshot: the manager deletes
    // the connection as soon as it handles it.
}

bool Connection::teardown()
{
    // Neither side ended it and no line said why: this client's own decision (its shutdown,
    // a duplicate, the user), which the reader's view of the closed socket must not report as
    // the server's.
    const bool unexplained =
        !closeExplained.load() && !flags.readerFinished.load() && !flags.writerFinished.load();
    {
        std::lock_guard<std::mutex> lock(wakeLock);
        closing.store(true);
    }
    wakeCondition.notify_all();
    // No start, keep-alive or shutdown start of this connection runs from here on (the one
    // that started this thread has ended or ends at once).
    upkeep.cancel(this);
    transportLock.wakeWaiters();
    wakeReaderWaits();
    // Whatever the reader and writer see from now on is our own doing, not the server's.
    flags.closedHere.store(true);

    // A connect in progress holds transportLock: a name lookup, a TLS handshake, or a key
    // password asked of the main thread (which may be the thread running this). Closing the
    // transport first ends it at once instead of after its time limits, so nobody waits for a
    // thread that waits for them.
    transport->close();
    transportLock.lock();
    if (state.load() == kStateClosed) {
        transportLock.unlock();
        return false;
    }
    if (unexplained)
        peerLog.log(wxLOG_Message, "Connection %u to %s:%d closed by this client", unsigned{flags.connectionId},
                    transport->getHost(), transport->getPort());
    // Once more: a connect that finished after the first close holds a socket of its own.
    transport->close();
    // A direct sender still writing sees the closed socket and returns; nothing of the
    // connection goes before it has.
    {
        std::unique_lock<std::mutex> lock(sendLock);
        sendCondition.wait(lock, [&] { return directSenders == 0; });
    }
    if (readerThread.joinable()) {
        flags.readerStop.store(true);
        readerThread.join();
    }
    if (writerThread.joinable()) {
        queueStopEntry();
        writerThread.join();
    }
    std::unique_ptr<ProtocolHandler> handler;
    {
        std::lock_guard<std::mutex> handoff(handoffLock);
        handler = std::move(protocolHandler);
    }
    if (handler) {
        handler->stop();
        handler.reset();
    }
    transport->freeSSL();
    transport->freeBuffers();
    state.store(kStateClosed);
    transportLock.unlock();
    return true;
}
