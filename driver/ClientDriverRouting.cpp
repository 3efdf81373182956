// Driver messages on their way to the server of their connection, adapted where the server's
// version needs it, and the driver's reaction to a connection that closed (ClientDriver.cpp).
// All but the last run on the receive threads.

#include <wx/log.h>

#include "driver/ClientDriver.h"
#include "driver/TransferMessages.h"
#include "net/Connection.h"
#include "net/ConnectionManager.h"
#include "net/PayloadWriter.h"

bool ClientDriver::serverVersion(uint16_t connectionId, ServerVersion& version)
{
    if (!connectionManager)
        return false;
    auto lock = connectionManager->lockMap();
    const Connection* connection = connectionManager->findLocked(connectionId);
    if (!connection)
        return false;
    version = {connection->getServerMajor(), connection->getServerMinor(), connection->getServerRevision()};
    return true;
}

bool ClientDriver::sendToConnection(MsgPtr message, uint16_t connectionId, Abandon abandon)
{
    // A request for a connection that went away, or of a device that is gone, is freed here.
    // Sent on this (receive) thread where the connection allows it: a transfer request then
    // needs no other thread to leave. At the connection's send bound this thread waits, which
    // holds the kernel back.
    return connectionManager && connectionManager->sendToConnectionNow(connectionId, message, abandon);
}

bool ClientDriver::forwardToServer(MsgPtr message, uint16_t connectionId, Abandon abandon)
{
    return sendToConnection(std::move(message), connectionId, abandon);
}

bool ClientDriver::sendRetypedFor(MsgPtr message, uint16_t connectionId, Abandon abandon,
                                  bool (*wants)(const ServerVersion&), uint8_t type)
{
    ServerVersion version;
    if (!serverVersion(connectionId, version))
        return false;
    if (wants(version))
        message->type = type;
    return sendToConnection(std::move(message), connectionId, abandon);
}

bool ClientDriver::forwardToServerUpgraded(MsgPtr message, uint16_t connectionId, Abandon abandon)
{
    // From 3.8 on servers take the isochronous request whose reply comes back packed.
    return sendRetypedFor(
        std::move(message), connectionId, abandon,
        [](const ServerVersion& v) { return v.major > 3 || (v.major == 3 && v.minor > 7); }, MSG_ISO_TRANSFER_COMPACT);
}

bool ClientDriver::forwardToOldServer51(MsgPtr message, uint16_t connectionId, Abandon abandon)
{
    // Each byte on its own, as servers before 1.8.8 expect it.
    return sendRetypedFor(
        std::move(message), connectionId, abandon,
        [](const ServerVersion& v) { return v.major <= 1 && v.minor <= 8 && v.revision <= 7; }, MSG_DRIVER_REQUEST_22);
}

bool ClientDriver::forwardToOldServer50(MsgPtr message, uint16_t connectionId, Abandon abandon)
{
    return sendRetypedFor(
        std::move(message), connectionId, abandon,
        [](const ServerVersion& v) { return v.major <= 1 && v.minor <= 8 && v.revision <= 1; }, MSG_CLEAR_HALT);
}

bool ClientDriver::forwardWithLocalAck(MsgPtr message, uint16_t connectionId, Abandon abandon)
{
    if (!optimizeIso)
        return sendToConnection(std::move(message), connectionId, abandon);
    // Built before the request leaves: afterwards it belongs to the connection.
    MsgPtr ack = buildLocalAck(*message, 0);
    const bool sent = sendToConnection(std::move(message), connectionId, abandon);
    if (!ack)
        return sent;
    if (!sent)
        putLe32(msgPayload(ack.get()), static_cast<uint32_t>(kStatusNoDevice));
    driverTxPut(std::move(ack), connectionId);
    return sent;
}
