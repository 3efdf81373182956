// The core of the protocol handler: its message table, its bindings, the receive thread, and
// the plain use and stop-using requests.

#include "net/ProtocolHandler.h"

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/ThreadStart.h"
#include "app/WorkerLogRelay.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/DeviceEvent.h"
#include "app/payloads/EncryptedRequest.h"
#include "app/payloads/IgnoreDevicePayload.h"
#include "app/payloads/PortPowerControlPayload.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/RenameServerPayload.h"
#include "app/payloads/ReversePayload.h"
#include "app/payloads/SetDeviceNicknamePayload.h"
#include "app/payloads/StringPayload.h"
#include "app/payloads/ToggleFarreachPayload.h"
#include "driver/ClientDriver.h"
#include "net/Connection.h"
#include "net/ServerMessages.h"
#include "net/ServerRequests.h"

namespace {

// One row of the server-message table: messageTable copies each row into two 256-entry arrays
// indexed by the type byte, so a type with no row keeps a null handler and a zero minimum.
struct MessageRow {
    uint8_t type;
    ProtocolHandler::MessageHandler handler;
    // Payload bytes the handler always reads; a shorter message never reaches it.
    uint32_t minPayload;
};

using P = ProtocolHandler;

// One row per server message this handler consumes; every other type is reported and freed.
// The transfer replies go to the client driver as they are: the driver checks their fields.
const MessageRow kMessageTable[] = {
    {MSG_DEVICE_UNBIND_ACK, &P::handleUnbindAckMsg, kStatusReplyMinLength},
    {MSG_CTRL_TRANSFER_ACK, &P::handleCtrlTransferAck, kCtrlTransferAckMinLength},
    {MSG_DEVICE_INFO, &P::handleDeviceMsg, kDeviceInfoMinLength},
    {MSG_BULK_INT_TRANSFER_ACK, &P::forwardToDriver, 0},
    {MSG_DRIVER_REPLY_21, &P::forwardToDriver, 0},
    {MSG_DRIVER_REPLY_23, &P::forwardToDriver, 0},
    {MSG_SERVER_MESSAGE, &P::handleServerCoalescableMessageBox, 0},
    {MSG_CLEAR_HALT_ACK, &P::forwardToDriver, 0},
    {MSG_DRIVER_REPLY_29, &P::forwardToDriver, 0},
    {MSG_ABORT_ENDPOINT_ACK, &P::forwardToDriver, 0},
    {MSG_DRIVER_REPLY_32, &P::forwardToDriver, 0},
    {MSG_DRIVER_REPLY_34, &P::forwardToDriver, 0},
    {MSG_ISO_TRANSFER_ACK, &P::forwardToDriver, 0},
    {MSG_DEVICE_BIND_ACK, &P::handleBindAckMsg, kStatusReplyMinLength},
    {MSG_SERVER_CONFIG_CHANGED, &P::handleServerConfigChangedMsg, kConfigChangedMinLength},
    {MSG_SERVER_MESSAGE_BOX, &P::handleServerMessageBox, kServerMessageBoxTextOffset},
    {MSG_PORT_POWER_ACK, &P::handlePowerPortAck, kStatusReplyMinLength},
    {MSG_SERVER_ADMIN_START, &P::handleStartServerAdmin, 0},
    {MSG_REMOTE_EXEC_RESPONSE, &P::handleRemoteExecResponse, 0},
    {MSG_DRIVER_REPLY_60, &P::forwardToDriver, 0},
    {MSG_LIST_REVERSE_CLIENTS_ACK, &P::handleListReverseClientsAck, 0},
    {MSG_SERVER_USE_DEVICE, &P::handleRemoteUseDevice, 0},
    {MSG_DRIVER_REPLY_71, &P::forwardToDriver, 0},
    {MSG_DRIVER_REPLY_73, &P::forwardToDriver, 0},
    {MSG_ISO_TRANSFER_COMPACT_ACK, &P::handleIsoAckMsg, kIsoCompactAckMinLength},
    {MSG_SERVER_TEXT, &P::handleServerText, 0},
    {MSG_GET_TIME_IN_USE_ACK, &P::handleGetTimeInUseAck, kTimeInUseAckMinLength},
};

// Whom a request names: one connection by its id, every connection to a server by its
// serial, or nobody the router can tell (each handler then looks itself).
enum class Addressee { Connection, Server, Anyone };

// One row of the event table: the application event id, the main-thread handler, and how the
// handler's binding is routed. For Anyone rows reader is null and bindEvents binds without an
// address.
struct EventRow {
    int id;
    void (ProtocolHandler::*handler)(wxThreadEvent&);
    Addressee addressee;
    // Reads the addressee the way the handler tells whether the event is its own.
    AddressReader reader;
};

constexpr Addressee kConnection = Addressee::Connection;
constexpr Addressee kServer = Addressee::Server;

// Bound in this order; the connection's close handler removes exactly these.
const EventRow kEventTable[] = {
    {EVT_PERFORM_USE_DEVICE, &P::handlePerformUseDevice, kConnection, &connectionInPayload<QualifiedAddressPayload>},
    {EVT_PERFORM_STOP_USING_DEVICE, &P::handlePerformStopUsingDevice, kConnection,
     &connectionInPayload<QualifiedAddressPayload>},
    {EVT_RENAME_SERVER, &P::handleRenameServer, kServer,
     &serverInPayload<RenameServerPayload, &RenameServerPayload::serverSerial>},
    // The host and port are compared with what the server and the socket report: no one
    // address to route by.
    {EVT_RENAME_SERVER_BY_HOSTNAME_PORT, &P::handleRenameServerByHostnamePort, Addressee::Anyone, nullptr},
    {EVT_SET_DEVICE_NICKNAME, &P::handleSetDeviceNickname, kConnection, &connectionInPayload<SetDeviceNicknamePayload>},
    {EVT_SERVER_CUSTOM_EVENT, &P::handleCustomEvent, kConnection, &connectionInPayload<AddressConnIdStringPayload>},
    {EVT_PORT_POWER, &P::handlePortPowerControl, kConnection, &connectionInPayload<PortPowerControlPayload>},
    {EVT_SERVER_ADMIN_REQUEST, &P::handleServerAdminRequest, kConnection, &connectionInExtraLong},
    {EVT_REMOTE_EXEC_REQUEST, &P::handleRemoteExecRequest, kConnection, &connectionInPayload<EncryptedRequest>},
    {EVT_ENCRYPTED_REQUEST, &P::handleEncryptedRequest, kConnection, &connectionInPayload<EncryptedRequest>},
    {EVT_PERFORM_IGNORE_DEVICE, &P::handleIgnoreDevice, kConnection, &connectionInPayload<IgnoreDevicePayload>},
    {EVT_REVERSE_CLIENT_REQUEST_62, &P::handleReverseClientRequest62, kServer,
     &serverInPayload<ReversePayload, &ReversePayload::serverSerial>},
    {EVT_REVERSE_CLIENT_REQUEST_63, &P::handleReverseClientRequest63, kServer,
     &serverInPayload<ReversePayload, &ReversePayload::serverSerial>},
    {EVT_SERVER_TEXT_REQUEST_80, &P::handleServerTextRequest80, kConnection,
     &connectionInPayload<AddressConnIdStringPayload>},
    {EVT_LIST_REVERSE_CLIENTS, &P::handleListReverseClients, kServer,
     &serverInPayload<StringPayload, &StringPayload::string>},
    {EVT_SERVER_REQUEST_78, &P::handleServerRequest78, kConnection, &connectionInPayload<AddressConnIdStringPayload>},
    {EVT_GET_TIME_IN_USE, &P::handleGetTimeInUse, kConnection, &connectionInPayload<AddressConnIdStringPayload>},
    {EVT_USE_DEVICE_WITH_PASSWORD, &P::handleUseDeviceWithPassword, kConnection,
     &connectionInPayload<AddressConnIdStringPayload>},
    {EVT_TOGGLE_FARREACH, &P::handleToggleFarreach, kServer,
     &serverInPayload<ToggleFarreachPayload, &ToggleFarreachPayload::serverSerial>},
    {EVT_DEVICE_STATE, &P::handleDeviceEvent, kConnection, &connectionInPayload<DeviceEvent>},
    {EVT_CLAIM_PORT, &P::handleClaimPort, kConnection, &connectionInPayload<QualifiedAddressPayload>},
    {EVT_RELEASE_PORT, &P::handleReleasePort, kConnection, &connectionInPayload<QualifiedAddressPayload>},
};

} // namespace

// Events are bound here, so the main-thread handlers can run before start has made the receive
// thread. clientDriver refers to the connection's own atomic pointer, so a driver set later is
// seen by forwardToDriver.
ProtocolHandler::ProtocolHandler(Connection& connection)
    : table(messageTable()), clientDriver(connection.getClientDriver()), connection(connection)
{
    bindEvents();
}

ProtocolHandler::~ProtocolHandler()
{
    // Bindings may only be removed on the main thread, which the connection's close handler
    // has done; this runs on the shutdown thread.
    wxASSERT_MSG(bindings.empty(), "protocol handler deleted with its event bindings in place");
    // Joining before the members go means no message handler can still be running on this object;
    // stop itself checks joinable again.
    if (receiveThread.joinable())
        stop();
}

// Types listed twice in kMessageTable would keep the later row. Types listed nowhere get a null
// handler, which dispatchMessage logs, and a minimum of 0.
const ProtocolHandler::MessageTable& ProtocolHandler::messageTable()
{
    // Indexed by the type byte; the same for every connection, so built once.
    static const MessageTable table = [] {
        MessageTable filled;
        for (const MessageRow& row : kMessageTable) {
            filled.handlers[row.type] = row.handler;
            filled.minimumPayload[row.type] = row.minPayload;
        }
        return filled;
    }();
    return table;
}

void ProtocolHandler::bindEvents()
{
    // The serial is the one of the accepted hello, which comes before this handler and is
    // never replaced while it exists.
    const EventAddress thisConnection = EventAddress::connection(connection.getConnectionId());
    const EventAddress thisServer = EventAddress::server(connection.getServerSerial());
    for (const EventRow& row : kEventTable) {
        // Unaddressed rows get every event of their id, and the handler decides. Addressed rows
        // compare the reader's result with this connection's id, or with this server's serial.
        if (row.addressee == Addressee::Anyone)
            bindings.bind(row.id, row.handler, this);
        else
            bindings.bindAddressed(row.id, row.handler, this, row.reader,
                                   row.addressee == kConnection ? thisConnection : thisServer);
    }
}

void ProtocolHandler::unbindEvents()
{
    bindings.unbindAll();
}

bool ProtocolHandler::start()
{
    wxString why;
    // why is filled by startThread only on failure and is used only in the error line below.
    if (startThread(receiveThread, why, &ProtocolHandler::rxThreadRoutine, this))
        return true;
    logLine(wxLOG_Error, wxString::Format("Connection %u could not start its receive thread: %s",
                                          unsigned{connection.getConnectionId()}, why));
    return false;
}

// The byte count grows before the push under the same lock, so takeNextReceived's subtraction
// always matches. The notify comes after the lock is released, so the woken receive thread does
// not block on it at once.
void ProtocolHandler::putMessage(MsgPtr message)
{
    {
        std::lock_guard<std::mutex> lock(receiveLock);
        receiveQueueBytes += msgQueuedCost(message.get());
        receiveQueue.push_back(std::move(message));
    }
    receiveCondition.notify_one();
}

// waited is only ever set to true, so the caller must start it at false. The predicate form of
// wait rechecks after spurious wakeups and also ends on giveUp or stopping. The result is false
// whenever either flag is set, even when no wait happened.
bool ProtocolHandler::waitForReceiveRoom(const std::atomic<bool>& giveUp, bool& waited)
{
    std::unique_lock<std::mutex> lock(receiveLock);
    auto done = [&] { return giveUp.load() || stopping.load(); };
    if (receiveQueueBytes >= kReceiveQueueLimit && !done()) {
        waited = true;
        receiveRoomCondition.wait(lock, [&] { return receiveQueueBytes < kReceiveQueueLimit || done(); });
    }
    return !done();
}

// Taking and releasing receiveLock before notifying means a waiter that has checked its predicate
// under the lock is already inside wait. Without that, this notification could be lost and the
// reader would sleep on.
void ProtocolHandler::wakeReceiveWaiters()
{
    {
        std::lock_guard<std::mutex> lock(receiveLock);
    }
    receiveRoomCondition.notify_all();
}

bool ProtocolHandler::receiveQueueFull()
{
    std::lock_guard<std::mutex> lock(receiveLock);
    return receiveQueueBytes >= kReceiveQueueLimit;
}

// The order matters. stopping is set first so every waiter woken next sees it. The null entry goes
// in last, so the messages queued ahead of it are still dispatched before takeNextReceived returns
// null and the loop ends.
void ProtocolHandler::stop()
{
    stopping.store(true);
    wakeReceiveWaiters();
    wakeEventRoomWaiters();
    putMessage(MsgPtr());
    if (receiveThread.joinable())
        receiveThread.join();
}

// Waits until the queue is not empty; a null entry counts as an entry. Waiters for room are
// notified only when this take crosses the bound. Example: with the 4 MiB limit, 100 bytes over
// it, taking a 200-byte message leaves the queue 100 bytes under, so the reader is woken. A take
// that leaves it still over wakes nobody.
MsgPtr ProtocolHandler::takeNextReceived()
{
    std::unique_lock<std::mutex> lock(receiveLock);
    receiveCondition.wait(lock, [&] { return !receiveQueue.empty(); });
    MsgPtr message = std::move(receiveQueue.front());
    receiveQueue.pop_front();
    const bool wasFull = receiveQueueBytes >= kReceiveQueueLimit;
    receiveQueueBytes -= msgQueuedCost(message.get());
    const bool roomMade = wasFull && receiveQueueBytes < kReceiveQueueLimit;
    lock.unlock();
    if (roomMade)
        receiveRoomCondition.notify_all();
    return message;
}

// The reader dispatches these types itself instead of queueing them. Not every type routed to
// forwardToDriver is listed here: the other numbered driver replies still pass through the receive
// queue.
bool ProtocolHandler::isTransferReply(uint8_t type)
{
    switch (type) {
    case MSG_CTRL_TRANSFER_ACK:
    case MSG_BULK_INT_TRANSFER_ACK:
    case MSG_CLEAR_HALT_ACK:
    case MSG_DRIVER_REPLY_29:
    case MSG_ABORT_ENDPOINT_ACK:
    case MSG_ISO_TRANSFER_ACK:
    case MSG_ISO_TRANSFER_COMPACT_ACK:
        return true;
    default:
        return false;
    }
}

// A type with no handler is false, so its message is logged at once, without waiting for event
// room.
bool ProtocolHandler::mayPostEvent(uint8_t type) const
{
    const MessageHandler handler = table.handlers[type];
    return handler && handler != &P::forwardToDriver && handler != &P::handleCtrlTransferAck &&
           handler != &P::handleIsoAckMsg;
}

// A null message ends the loop. The result of waitForEventRoom is not checked: once stopping is
// set the wait returns and the message is still dispatched.
void ProtocolHandler::rxThreadRoutine()
{
    while (MsgPtr message = takeNextReceived()) {
        if (mayPostEvent(message->type))
            waitForEventRoom(stopping);
        dispatchMessage(std::move(message));
    }
}

void ProtocolHandler::dispatchMessage(MsgPtr message)
{
    const uint8_t type = message->type;
    const MessageHandler handler = table.handlers[type];
    // Returning drops the last owner of the message, so it is freed here.
    if (!handler) {
        peerLog.log(wxLOG_Error, "(VProtocolHandler) no handler function for msg %d", int{type});
        return;
    }
    // Example: a message whose table minimum is 8 and that arrives with 5 payload bytes is logged
    // and freed; its handler never sees it.
    if (message->payloadLength < table.minimumPayload[type]) {
        peerLog.log(wxLOG_Error, "Server message %u of connection %u dropped: %u payload bytes, at least %u expected",
                    unsigned{type}, unsigned{connection.getConnectionId()}, message->payloadLength,
                    table.minimumPayload[type]);
        return;
    }
    (this->*handler)(std::move(message));
}

bool ProtocolHandler::isMassStorageDevice(uint32_t address)
{
    std::lock_guard<std::mutex> lock(massStorageLock);
    // count is 0 or 1 for a std::set.
    return massStorageDevices.count(address) != 0;
}

void ProtocolHandler::setMassStorageDevice(uint32_t address, bool isMassStorage)
{
    std::lock_guard<std::mutex> lock(massStorageLock);
    // Inserting an address already present, or erasing one that is absent, changes nothing, so
    // repeated device events are harmless.
    if (isMassStorage)
        massStorageDevices.insert(address);
    else
        massStorageDevices.erase(address);
}

void ProtocolHandler::forwardToDriver(MsgPtr message)
{
    // Before the first use request there is no driver, and nothing can be waiting for a reply.
    // A driver whose kernel side falls behind holds this thread back, and with it the reading
    // of this connection, instead of queueing without end.
    if (ClientDriver* driver = clientDriver.load())
        driver->takeServerMessage(std::move(message), connection.getConnectionId(), stopping);
}

void ProtocolHandler::noteUseRequest(uint32_t address)
{
    // Repeated requests for one device before its answer count a few times, not without end.
    constexpr uint32_t kMostPerDevice = 16;
    std::lock_guard<std::mutex> lock(useRequestLock);
    uint32_t& count = outstandingUseRequests[address];
    if (count < kMostPerDevice)
        ++count;
}

// Each accepted answer settles one request. The entry is erased at zero so that answered addresses
// do not stay in the map, and a later answer for the same address returns false.
bool ProtocolHandler::takeUseRequest(uint32_t address)
{
    std::lock_guard<std::mutex> lock(useRequestLock);
    auto found = outstandingUseRequests.find(address);
    if (found == outstandingUseRequests.end())
        return false;
    if (--found->second == 0)
        outstandingUseRequests.erase(found);
    return true;
}

void ProtocolHandler::handlePerformUseDevice(wxThreadEvent& event)
{
    // Skipped first, so the event goes on to the other connections' bindings on every path,
    // including those that return early.
    event.Skip();
    QualifiedAddressPayload device;
    if (!takePayload(event, device) || device.connectionId != connection.getConnectionId())
        return;
    // Noted before the request is queued, so an acknowledgement that the receive thread handles at
    // once already finds the count.
    noteUseRequest(device.address);
    queueRequest(buildHeaderOnlyRequest(MSG_USE_DEVICE, device.address));
}

void ProtocolHandler::handlePerformStopUsingDevice(wxThreadEvent& event)
{
    event.Skip();
    QualifiedAddressPayload device;
    if (!takePayload(event, device) || device.connectionId != connection.getConnectionId())
        return;
    // The driver, if one exists, is told before the stop request is queued to the server.
    if (ClientDriver* driver = clientDriver.load())
        driver->stopUsingDevice(device.address);
    queueRequest(buildHeaderOnlyRequest(MSG_STOP_USING_DEVICE, device.address));
}
