/*
 * Carries each control request from a channel thread to the main thread and back. processRequest
 * lists a SyncClass as pending, posts it and blocks; handleIpcRequest runs the matching command
 * row and completes it. A waiter the command attached then holds the answer until a device-state
 * or reverse-client event ends it or the wait times out. pending and waiters hold raw pointers
 * only: the channel thread owns each SyncClass and its ListenFor and unlists them before they die,
 * and stop answers whatever is still listed.
 */
#include "ipc/IPCServer.h"

#include <algorithm>

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/Utf8Text.h"
#include "app/LocalApplication.h"
#include "app/payloads/DeviceEvent.h"
#include "app/payloads/IPCRequestPayload.h"
#include "app/payloads/ListReverseClientsAckPayload.h"
#include "ipc/CommandTable.h"
#include "ipc/ControlRequest.h"
#include "ipc/ListenFor.h"
#include "ipc/SyncClass.h"

const char* const IPCServer::kShuttingDownAnswer = "ERROR: client is shutting down";

IPCServer::IPCServer(LocalApplication* application, bool runningAsService)
    : runningAsService(runningAsService), application(application)
{
    bindings.bind(EVT_DEVICE_STATE, &IPCServer::handleDeviceEvent, this);
    bindings.bind(EVT_IPC_REQUEST, &IPCServer::handleIpcRequest, this);
    bindings.bind(EVT_LIST_REVERSE_CLIENTS_ACK, &IPCServer::handleListReverseClientsAck, this);
}

IPCServer::~IPCServer() = default;

// Unbinding first keeps the main thread from starting new commands while the pending ones are
// answered.
void IPCServer::stop()
{
    bindings.unbindAll();
    answerPendingForShutdown();
}

void IPCServer::answerPendingForShutdown()
{
    {
        std::lock_guard<std::mutex> lock(pendingLock);
        // Set under the same lock processRequest checks it with, so a request arriving after this
        // point is refused at once instead of being listed and left unanswered.
        stopping = true;
        for (SyncClass* sync : pending)
            sync->complete(kShuttingDownAnswer);
    }
    std::lock_guard<std::mutex> lock(waitersLock);
    for (ListenFor* waiter : waiters)
        waiter->cancel(kShuttingDownAnswer);
}

bool IPCServer::isPending(SyncClass* sync)
{
    std::lock_guard<std::mutex> lock(pendingLock);
    return pending.count(sync) != 0;
}

std::string IPCServer::processRequest(const wxString& request)
{
    // The SyncClass lives on this thread for the whole exchange; the main thread may touch it only
    // while it is in pending.
    auto sync = std::make_unique<SyncClass>();
    {
        std::lock_guard<std::mutex> lock(pendingLock);
        if (stopping)
            return kShuttingDownAnswer;
        pending.insert(sync.get());
    }
    postEvent(EVT_IPC_REQUEST, IPCRequestPayload(sync.get(), request));
    SyncClass::Answer answer = sync->waitForAnswer();
    {
        std::lock_guard<std::mutex> lock(pendingLock);
        // Erased before sync is destroyed, so a request event still queued on the main thread
        // fails the isPending test and is left alone.
        pending.erase(sync.get());
    }
    // The long reports: their text is made here, not on the main thread, and stays UTF-8
    // (their wide form alone is megabytes).
    if (answer.build)
        return answer.build();
    wxString result = answer.text;
    std::unique_ptr<ListenFor> waiter = sync->takeListenFor();
    if (waiter) {
        // The waiter gets the command's answer and the timeout, and its result becomes the answer;
        // it is unlisted before it is destroyed, so no handler reaches a freed waiter.
        result = waiter->waitFor(result, listenTimeout);
        removeWaiter(waiter.get());
    }
    return toUtf8(result);
}

void IPCServer::addListenFor(SyncClass& sync, uint32_t address, uint16_t connectionId, int kind)
{
    registerWaiter(sync, std::make_unique<ListenFor>(address, connectionId, kind));
}

void IPCServer::addKeyedListenFor(SyncClass& sync, const wxString& key)
{
    registerWaiter(sync, std::make_unique<ListenFor>(key));
}

void IPCServer::registerWaiter(SyncClass& sync, std::unique_ptr<ListenFor> waiter)
{
    {
        std::lock_guard<std::mutex> lock(waitersLock);
        waiters.push_back(waiter.get());
    }
    sync.attachListenFor(std::move(waiter));
}

void IPCServer::removeWaiter(ListenFor* waiter)
{
    std::lock_guard<std::mutex> lock(waitersLock);
    waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
}

size_t IPCServer::waiterCount()
{
    std::lock_guard<std::mutex> lock(waitersLock);
    return waiters.size();
}

size_t IPCServer::pendingCount()
{
    std::lock_guard<std::mutex> lock(pendingLock);
    return pending.size();
}

void IPCServer::handleDeviceEvent(wxThreadEvent& event)
{
    // Skipped so the event also reaches any other handler bound to it.
    event.Skip();
    DeviceEvent device;
    if (!takePayload(event, device))
        return;
    bool inUse = (device.state & 0x02) != 0;
    bool ours = device.heldByThisClient();
    std::lock_guard<std::mutex> lock(waitersLock);
    for (ListenFor* waiter : waiters) {
        if (waiter->useAnswer || waiter->address != device.address || waiter->connectionId != device.connectionId)
            continue;
        // A stop-using waiter ends when nobody uses the device; any other kind ends only when the
        // device is in use and held by this client, so another client taking it does not end a USE
        // wait.
        bool reached = waiter->kind == ListenFor::kUntilNotInUse ? !inUse : (inUse && ours);
        if (reached)
            waiter->complete();
    }
}

void IPCServer::handleListReverseClientsAck(wxThreadEvent& event)
{
    event.Skip();
    ListReverseClientsAckPayload ack;
    if (!takePayload(event, ack))
        return;
    std::lock_guard<std::mutex> lock(waitersLock);
    for (ListenFor* waiter : waiters)
        if (waiter->useAnswer && waiter->key == ack.serverSerial)
            waiter->completeWith(ack.clientList);
}

void IPCServer::handleIpcRequest(wxThreadEvent& event)
{
    IPCRequestPayload payload;
    if (!takePayload(event, payload) || !payload.sync)
        return;
    // Only a request whose thread still waits may be touched; shutdown may have answered it.
    if (!isPending(payload.sync)) {
        event.Skip();
        return;
    }
    ControlRequest request(payload.request);
    const CommandRow* row = CommandTable::find(request.keyword());
    // An unknown keyword still completes the request, with an error quoting the whole request
    // text.
    wxString answer = row ? (this->*row->run)(request, *payload.sync)
                          : wxString::Format("ERROR: Unknown IPC request \"%s\"", payload.request);
    payload.sync->complete(std::move(answer));
}
