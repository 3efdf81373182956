// The transmit thread: everything done towards the kernel on behalf of a server message that
// must keep its order, one entry at a time. Devices are attached (bind acknowledgements) and
// detached (unbind acknowledgements and local notices) in AttachDetach.cpp, a closed
// connection's devices and addresses are let go, and a device whose socket failed is ended.
// Transfer replies do not pass here (CallerThreadReplies.cpp), except the local answers the
// routing makes.

#include "driver/LinuxClientDriver.h"
#include "driver/TransferMessages.h"

void LinuxClientDriver::driverTxThreadRoutine()
{
    for (;;) {
        TxEntry entry = takeTxEntry();
        if (entry.deviceToEnd) {
            endFailedDevice(entry.deviceToEnd);
            continue;
        }
        if (!entry.message)
            break;
        MsgHeader& message = *entry.message;
        traceMessage("u->d", message);
        if (message.type == MSG_DRIVER_SHUTDOWN)
            break;
        switch (message.type) {
        case MSG_CONNECTION_CLOSED:
            handleConnectionClosed(static_cast<uint16_t>(message.deviceAddress));
            break;
        case MSG_DEVICE_BIND_ACK:
            bindDevice(message, entry.connectionId);
            break;
        case MSG_DEVICE_UNBIND_ACK:
            handleDeviceUnbindAckMsg(message, entry.connectionId);
            break;
        default:
            answerServerReply(std::move(entry.message), entry.connectionId);
            break;
        }
    }
    closeTxQueue();
    // A device attached after stop made its unbind notices is still attached: detach it too.
    detachWhere([](const DeviceKey&) { return true; });
    std::lock_guard<std::mutex> lock(txDoneLock);
    txDone = true;
    txDoneCondition.notify_all();
}

void LinuxClientDriver::endFailedDevice(const DevicePtr& device)
{
    // Detached already (its unbind came first, or the kernel dropped it and its receive thread
    // gave it back): nothing left to do.
    if (!devices.remove(device))
        return;
    detachDevice(device);
    releaseAtServer(device->key);
}

void LinuxClientDriver::detachWhere(const DeviceTable::KeyMatch& matches)
{
    for (const DevicePtr& device : devices.takeWhere(matches))
        detachDevice(device);
}

void LinuxClientDriver::handleConnectionClosed(uint16_t connectionId)
{
    // A bind acknowledgement that was still queued when the connection closed attached its
    // device after the unbind notices were made: detach it too.
    detachWhere([connectionId](const DeviceKey& key) { return key.connectionId == connectionId; });
    clearConnectionAddresses(connectionId);
}
