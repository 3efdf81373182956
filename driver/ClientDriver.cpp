// The driver core: its dispatch table, the transmit queue, the attached-device map and the
// five event handlers.

#include "driver/ClientDriver.h"

#include <chrono>
#include <vector>

#include <wx/log.h>

#include "app/AppInfo.h"
#include "app/Application.h"
#include "app/EventIds.h"
#include "app/WorkerLogRelay.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/ComPortAddedPayload.h"
#include "app/payloads/ConnectionEvent.h"
#include "app/payloads/SetDebugLevelPayload.h"
#include "driver/TransferMessages.h"

namespace {

using D = ClientDriver;

struct HandlerRow {
    uint8_t type;
    ClientDriver::MessageHandler handler;
    // Payload bytes the handler reads; a shorter message never reaches it.
    uint32_t minPayload;
};

// One row per driver message type; every other type (255 among them) is reported and freed.
const HandlerRow kHandlerTable[] = {
    {MSG_HUB_LOGIN_ACK, &D::handleHubLoginAck, 2},
    {MSG_DRIVER_REQUEST_6, &D::freeDriverMessage, 0},
    {MSG_CTRL_TRANSFER, &D::forwardToServer, 0},
    {MSG_BULK_INT_TRANSFER, &D::forwardToServer, 0},
    {MSG_DRIVER_REQUEST_20, &D::forwardToServer, 0},
    {MSG_DRIVER_REQUEST_22, &D::forwardToServer, 0},
    {MSG_CLEAR_HALT, &D::forwardToServer, 0},
    {MSG_DRIVER_REQUEST_28, &D::forwardWithLocalAck, 0},
    {MSG_ABORT_ENDPOINT, &D::forwardWithLocalAck, 0},
    {MSG_DRIVER_REQUEST_33, &D::forwardToServer, 0},
    {MSG_STOP_USING_DEVICE, &D::forwardToServer, 0},
    {MSG_ISO_TRANSFER, &D::forwardToServerUpgraded, 0},
    {MSG_DRIVER_REQUEST_50, &D::forwardToOldServer50, 0},
    {MSG_DRIVER_REQUEST_51, &D::forwardToOldServer51, 0},
    {MSG_DRIVER_REQUEST_53, &D::callDriverSpecific, 0},
    {MSG_DRIVER_REQUEST_59, &D::forwardToServer, 0},
    {MSG_DRIVER_REQUEST_70, &D::forwardToServer, 0},
    {MSG_DRIVER_REQUEST_72, &D::forwardToServer, 0},
    {MSG_DRIVER_REQUEST_74, &D::forwardToServer, 0},
};

struct EventRow {
    int id;
    void (ClientDriver::*handler)(wxThreadEvent&);
};

// Bound in this order; the two platform operations dispatch through the virtual table.
const EventRow kEventTable[] = {
    {EVT_SHUTDOWN_DRIVER, &D::handleShutdown},
    {EVT_CONNECTION_STATE, &D::handleConnectionEvent},
    {EVT_SET_DRIVER_DEBUG_LEVEL, &D::setDebugLevel},
    {EVT_DRIVER_COMMAND, &D::handleDriverCommand},
    {EVT_COM_PORT_ADDED, &D::handleComPortAdded},
};

} // namespace

const std::atomic<bool> ClientDriver::kNeverAbandoned{false};

ClientDriver::ClientDriver() = default;

ClientDriver::ClientDriver(Application* application, ConnectionManager* connectionManager,
                           const std::atomic<bool>* traceMessages)
    : application(application), connectionManager(connectionManager), traceMessages(traceMessages)
{
    optimizeIso = application && application->getConfigBool("/General/OptimizeIso", false);
    if (optimizeIso)
        wxLogMessage("Optimizing Isochronous transmission set to ON");
    fillHandlers();
    bindEvents();
}

ClientDriver::~ClientDriver()
{
    unbindEvents();
}

void ClientDriver::fillHandlers()
{
    handlers.fill(nullptr);
    minimumPayload.fill(0);
    for (const HandlerRow& row : kHandlerTable) {
        handlers[row.type] = row.handler;
        minimumPayload[row.type] = row.minPayload;
    }
}

void ClientDriver::bindEvents()
{
    for (const EventRow& row : kEventTable)
        bindings.bind(row.id, row.handler, this);
}

void ClientDriver::unbindEvents()
{
    bindings.unbindAll();
}

void ClientDriver::setDebugLevel(wxThreadEvent& event)
{
    SetDebugLevelPayload payload;
    takePayload(event, payload);
}

void ClientDriver::handleDriverCommand(wxThreadEvent&)
{
}

bool ClientDriver::handleDriverSpecificMsg(MsgPtr, uint16_t)
{
    return true;
}

void ClientDriver::putEntry(TxEntry entry)
{
    std::unique_lock<std::mutex> lock(txLock);
    // After the ending entry nothing is taken any more: free instead of keeping it for ever.
    if (txClosed)
        return;
    if (entry.message)
        txQueuedBytes += msgTotalLength(entry.message.get());
    txQueue.push_back(std::move(entry));
    lock.unlock();
    txCondition.notify_one();
}

void ClientDriver::driverTxPut(MsgPtr message, uint16_t connectionId)
{
    // A message that could not be made is not the ending entry.
    if (message)
        putEntry({std::move(message), connectionId, nullptr});
}

void ClientDriver::queueTxEnd()
{
    putEntry({});
}

void ClientDriver::queueDeviceEnd(DevicePtr device)
{
    if (device)
        putEntry({MsgPtr(), device->key.connectionId, std::move(device)});
}

void ClientDriver::takeServerMessage(MsgPtr message, uint16_t connectionId, const std::atomic<bool>& abandon)
{
    driverTxPutWaiting(std::move(message), connectionId, abandon);
}

void ClientDriver::driverTxPutWaiting(MsgPtr message, uint16_t connectionId, const std::atomic<bool>& abandon)
{
    if (!message)
        return;
    {
        std::unique_lock<std::mutex> lock(txLock);
        // A single message larger than the limit still goes through once the queue is empty.
        while (!txClosed && txQueuedBytes > 0 && txQueuedBytes + msgTotalLength(message.get()) > kTxQueueByteLimit) {
            if (abandon.load())
                return;
            // The abandon flag has no condition of its own: look at it again now and then.
            txRoom.wait_for(lock, std::chrono::milliseconds(50));
        }
    }
    // Test doubles replace driverTxPut; the real driver queues here.
    driverTxPut(std::move(message), connectionId);
}

TxEntry ClientDriver::takeTxEntry()
{
    std::unique_lock<std::mutex> lock(txLock);
    txCondition.wait(lock, [&] { return !txQueue.empty(); });
    TxEntry entry = std::move(txQueue.front());
    txQueue.pop_front();
    if (entry.message) {
        txQueuedBytes -= msgTotalLength(entry.message.get());
    } else if (!entry.deviceToEnd) {
        txClosed = true;
        txQueue.clear();
        txQueuedBytes = 0;
    }
    lock.unlock();
    txRoom.notify_all();
    return entry;
}

void ClientDriver::closeTxQueue()
{
    std::deque<TxEntry> dropped;
    {
        std::lock_guard<std::mutex> lock(txLock);
        txClosed = true;
        dropped.swap(txQueue);
        txQueuedBytes = 0;
    }
    txRoom.notify_all();
}

bool ClientDriver::handleDriverRxMsg(MsgPtr message, uint16_t connectionId, const std::atomic<bool>& abandon)
{
    // A request the platform side could not allocate.
    if (!message)
        return false;
    const uint8_t type = message->type;
    const MessageHandler handler = handlers[type];
    // Receive threads: their lines go through the relay, as every worker thread's.
    if (!handler) {
        logLine(wxLOG_Warning, wxString::Format("ClientDriver no handler function for msg %d", int{type}));
        return false;
    }
    if (message->payloadLength < minimumPayload[type]) {
        logLine(wxLOG_Warning, wxString::Format("Driver message %u dropped: %u payload bytes, at least %u expected",
                                                unsigned{type}, message->payloadLength, minimumPayload[type]));
        return false;
    }
    traceMessage("d->u", *message);
    return (this->*handler)(std::move(message), connectionId, abandon);
}

void ClientDriver::traceMessage(const char* way, const MsgHeader& message) const
{
    if (traceOn())
        logLine(wxLOG_Message,
                wxString::Format("%s:%02d %02d", way, int{message.type}, static_cast<int>(message.deviceAddress)));
}

bool ClientDriver::handleHubLoginAck(MsgPtr message, uint16_t, Abandon)
{
    driverVersion = static_cast<int8_t>(msgPayload(message.get())[1]);
    wxLogInfo("Connected to the %s Driver (Version %d)", kAppTitle, int{driverVersion.load()});
    std::lock_guard<std::mutex> lock(hubLoginLock);
    hubLoginCondition.notify_one();
    return true;
}

bool ClientDriver::freeDriverMessage(MsgPtr message, uint16_t connectionId, Abandon)
{
    return ClientDriver::handleDriverSpecificMsg(std::move(message), connectionId);
}

bool ClientDriver::callDriverSpecific(MsgPtr message, uint16_t connectionId, Abandon)
{
    return handleDriverSpecificMsg(std::move(message), connectionId);
}

size_t ClientDriver::attachedDeviceCount()
{
    return devices.boundCount();
}

void ClientDriver::queueUnbindWhere(const DeviceTable::KeyMatch& matches)
{
    // The transmit thread detaches each of them in queue order.
    for (const DeviceKey& key : devices.unbindWhere(matches))
        driverTxPut(buildUnbindNotice(key.address), key.connectionId);
}

void ClientDriver::handleShutdown(wxThreadEvent& event)
{
    // Posted by the exit handling without data; anything else is not the shutdown.
    if (carriesPayload(event))
        return;
    unbindEvents();
    stop();
    postEvent(EVT_SHUTDOWN);
}

void ClientDriver::handleConnectionEvent(wxThreadEvent& event)
{
    event.Skip();
    ConnectionEvent snapshot;
    if (!takePayload(event, snapshot) || snapshot.state != 8)
        return;
    // Its devices are gone from here on, before the connection manager (bound earlier, so
    // called later) takes the connection out of its map: a request read from such a device's
    // socket is then dropped under the map lock, and can never reach a later connection that
    // gets the same id.
    const uint16_t closed = snapshot.connectionId;
    queueUnbindWhere([closed](const DeviceKey& key) { return key.connectionId == closed; });
    // After the unbind notices: the transmit thread detaches first, then forgets the addresses.
    driverTxPut(buildConnectionClosed(closed), closed);
}

void ClientDriver::handleComPortAdded(wxThreadEvent& event)
{
    ComPortAddedPayload added;
    if (!takePayload(event, added))
        return;
    if (added.localAddress > 0xff)
        return;
    if (DevicePtr device = devices.findBoundByDevid(static_cast<uint8_t>(added.localAddress)))
        postEvent(EVT_COM_PORT_NAME,
                  AddressConnIdStringPayload(device->key.address, device->key.connectionId, added.comPortName));
}
