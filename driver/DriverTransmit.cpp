// The transmit thread: everything done towards the kernel on behalf of a server message, in
// queue order. Devices are attached (bind acknowledgements) and detached (unbind
// acknowledgements and local notices), a closed connection's addresses are forgotten, and each
// transfer reply becomes the RET_SUBMIT of the request it answers.

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/SystemError.h"
#include "app/payloads/MessageBoxEvent.h"
#include "driver/DriverPeerLog.h"
#include "driver/KernelReply.h"
#include "driver/LinuxClientDriver.h"
#include "driver/TransferMessages.h"
#include "net/ProtocolHandler.h"

namespace {

constexpr uint8_t kSetupSetConfiguration = 9;
constexpr int32_t kStyleWarning = 0x104;

uint64_t recordKey(uint32_t address, uint16_t connectionId)
{
    return uint64_t{connectionId} << 32 | address;
}

bool isSetConfiguration(const UsbipHeader& request)
{
    const uint8_t* s = request.setup;
    return request.ep == 0 && s[0] == 0x00 && s[1] == kSetupSetConfiguration && setupIndex(s) == 0 && s[6] == 0 &&
           s[7] == 0;
}

} // namespace

// A transfer reply only answers a request: nothing about it depends on queue order, since its
// request could only be made after its device was attached. It is written on the handing
// thread; everything else goes through the transmit thread in order.
void LinuxClientDriver::driverTxPut(MsgPtr message, uint16_t connectionId)
{
    if (!message || !ProtocolHandler::isTransferReply(message->type))
        return ClientDriver::driverTxPut(std::move(message), connectionId);
    if (traceOn())
        wxLogMessage("u->d:%02d %02d", int{message->type}, static_cast<int>(message->deviceAddress));
    translateToUSBIP(std::move(message), connectionId);
}

void LinuxClientDriver::driverTxPutWaiting(MsgPtr message, uint16_t connectionId, const std::atomic<bool>& abandon)
{
    if (!message || !ProtocolHandler::isTransferReply(message->type))
        return ClientDriver::driverTxPutWaiting(std::move(message), connectionId, abandon);
    driverTxPut(std::move(message), connectionId);
}

void LinuxClientDriver::driverTxThreadRoutine()
{
    for (;;) {
        TxEntry entry = takeTxEntry();
        if (!entry.message)
            break;
        MsgHeader& message = *entry.message;
        if (traceOn())
            wxLogMessage("u->d:%02d %02d", int{message.type}, static_cast<int>(message.deviceAddress));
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
            translateToUSBIP(std::move(entry.message), entry.connectionId);
            break;
        }
    }
    closeTxQueue();
    // A device attached after stop made its unbind notices is still attached: detach it too.
    detachAll();
    std::lock_guard<std::mutex> lock(txDoneLock);
    txDone = true;
    txDoneCondition.notify_all();
}

void LinuxClientDriver::translateToUSBIP(MsgPtr message, uint16_t connectionId)
{
    // Only the low half carries a seqnum; anything else was never a request of ours.
    if (message->requestId >> 32)
        return;
    std::optional<PendingRequest> request =
        pendingRequests.take({connectionId, message->deviceAddress, static_cast<uint32_t>(message->requestId)});
    // Answered already, unlinked, or never sent (MSG_ABORT_ENDPOINT_ACK among them).
    if (!request)
        return;
    KernelReply reply;
    buildKernelReply(*request, *message, reply);
    if (reply.fault) {
        driverPeerLog().log(wxLOG_Error, "Reply %u of connection %u for device %u refused: %s", unsigned{message->type},
                            unsigned{connectionId}, message->deviceAddress, reply.fault);
    } else if (message->type == MSG_CTRL_TRANSFER_ACK && isSetConfiguration(request->header)) {
        int32_t status = 0;
        std::memcpy(&status, msgPayload(message.get()) + 8, sizeof status);
        if (status == 0) {
            std::lock_guard<std::mutex> lock(recordLock);
            auto found = deviceRecords.find(recordKey(message->deviceAddress, connectionId));
            if (found != deviceRecords.end()) {
                found->second->currentConfiguration = setupValue(request->header.setup);
                // Another configuration has other endpoints.
                found->second->endpointTypes.fill(-1);
            }
        }
    }
    answerKernel(*request->link, reply, "RET_SUBMIT");
}

void LinuxClientDriver::bindDevice(const MsgHeader& message, uint16_t connectionId)
{
    const uint32_t address = message.deviceAddress;
    BindAck ack;
    if (!readBindAck(message, ack)) {
        driverPeerLog().log(
            wxLOG_Error,
            "Bind acknowledgement for device %u of connection %u refused: %u payload bytes, too short for its "
            "descriptors and name",
            address, unsigned{connectionId}, message.payloadLength);
        releaseAtServer(address, connectionId);
        return;
    }
    if (stopping.load()) {
        releaseAtServer(address, connectionId);
        return;
    }
    const uint32_t speed = vhci.kernelSpeed(ack.speed);
    if (speed == 0) {
        // The console writes the box as a line too: both, or neither.
        const bool told = driverPeerLog().log(wxLOG_Message,
                                              "\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port, "
                                              "OR use Linux kernel 4.13 or later",
                                              ack.name);
        releaseAtServer(address, connectionId);
        if (told)
            postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                      MessageBoxEvent(wxString::Format("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub "
                                                       "or port before using.\nOR use Linux kernel 4.13 or later",
                                                       ack.name),
                                      kStyleWarning));
        return;
    }
    // A full table must not attach the device under devid 0, which names no device.
    const uint8_t devid = compressAddress(address, connectionId);
    if (devid == 0 || !attachToPort(message, connectionId, devid, speed))
        releaseAtServer(address, connectionId);
}

bool LinuxClientDriver::attachToPort(const MsgHeader& message, uint16_t connectionId, uint8_t devid, uint32_t speed)
{
    const uint32_t address = message.deviceAddress;
    std::vector<int> refused;
    int port = vhci.getFreePort(speed);
    if (port < 0)
        return false;
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        const int error = errno;
        driverPeerLog().log(wxLOG_Error, "socket create failed, error %lu (%s)", static_cast<unsigned long>(error),
                            systemErrorText(error));
        return false;
    }
    sockaddr_un local;
    const socklen_t localLength = localSocketAddress(local);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&local), localLength) != 0) {
        const int error = errno;
        driverPeerLog().log(wxLOG_Error, "connect failed, error %lu (%s)", static_cast<unsigned long>(error),
                            systemErrorText(error));
        return false;
    }
    auto link = std::make_shared<KernelLink>(address, connectionId, devid);
    uint64_t token;
    {
        std::lock_guard<std::mutex> lock(linkLock);
        token = nextToken++;
        expectedLinks[token] = link;
    }
    // The token reaches our end of the pair before anything the kernel sends: it tells the
    // receive thread which device it serves.
    if (::send(socket.get(), &token, sizeof token, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof token)) {
        const int error = errno;
        driverPeerLog().log(wxLOG_Error, "connect failed, error %lu (%s)", static_cast<unsigned long>(error),
                            systemErrorText(error));
        std::lock_guard<std::mutex> lock(linkLock);
        expectedLinks.erase(token);
        return false;
    }
    BindAck ack;
    readBindAck(message, ack);
    const uint64_t key = recordKey(address, connectionId);
    // The kernel asks for descriptors as soon as the attach write returns: the record must be
    // there before it.
    std::unique_ptr<DeviceRecord> previous;
    {
        auto record = std::make_unique<DeviceRecord>();
        record->descriptors.assign(ack.descriptors, ack.descriptors + kDescriptorAreaSize);
        record->link = link;
        std::lock_guard<std::mutex> lock(recordLock);
        previous = std::move(deviceRecords[key]);
        deviceRecords[key] = std::move(record);
    }
    // The server bound a device again that is still attached: one device, one port.
    if (previous)
        detachRecord(std::move(previous));
    // A port the kernel refuses (taken meanwhile) is worth one more try on another.
    for (int attempt = 0; attempt < 2 && port >= 0; ++attempt) {
        {
            std::lock_guard<std::mutex> lock(recordLock);
            deviceRecords[key]->vhciPort = port;
        }
        if (vhci.attach(port, socket.get(), devid, speed)) {
            // The kernel may have dropped the device already and its receive thread released
            // it: then it is not bound here any more.
            std::lock_guard<std::mutex> lock(recordLock);
            auto found = deviceRecords.find(key);
            if (found != deviceRecords.end() && found->second->link == link)
                addBoundDevice(address, connectionId, devid);
            return true;
        }
        driverPeerLog().log(wxLOG_Error, "Error attaching remote device %u to vhci_hcd virtual port %d", address, port);
        refused.push_back(port);
        port = attempt == 0 ? vhci.getFreePort(speed, refused) : -1;
    }
    {
        std::lock_guard<std::mutex> lock(recordLock);
        auto found = deviceRecords.find(key);
        if (found != deviceRecords.end() && found->second->link == link)
            deviceRecords.erase(found);
    }
    std::lock_guard<std::mutex> lock(linkLock);
    expectedLinks.erase(token);
    return false;
}

void LinuxClientDriver::handleDeviceUnbindAckMsg(const MsgHeader& message, uint16_t connectionId)
{
    std::unique_ptr<DeviceRecord> record;
    {
        std::lock_guard<std::mutex> lock(recordLock);
        auto found = deviceRecords.find(recordKey(message.deviceAddress, connectionId));
        if (found != deviceRecords.end()) {
            record = std::move(found->second);
            deviceRecords.erase(found);
        }
    }
    if (record)
        detachRecord(std::move(record));
    removeBoundDevice(message.deviceAddress, connectionId);
}

void LinuxClientDriver::detachRecord(std::unique_ptr<DeviceRecord> record)
{
    record->link->detachRequested = true;
    if (!vhci.detach(record->vhciPort)) {
        driverPeerLog().log(wxLOG_Error, "Failed to detach device from vhci_hcd");
        // The kernel drops a device whose socket ends; without that it would keep the port.
        record->link->shutdown();
    }
}

void LinuxClientDriver::detachWhere(const std::function<bool(uint16_t connectionId)>& matches)
{
    std::vector<std::pair<uint64_t, std::unique_ptr<DeviceRecord>>> left;
    {
        std::lock_guard<std::mutex> lock(recordLock);
        for (auto it = deviceRecords.begin(); it != deviceRecords.end();) {
            if (matches(static_cast<uint16_t>(it->first >> 32))) {
                left.emplace_back(it->first, std::move(it->second));
                it = deviceRecords.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& [key, record] : left) {
        detachRecord(std::move(record));
        removeBoundDevice(static_cast<uint32_t>(key), static_cast<uint16_t>(key >> 32));
    }
}

void LinuxClientDriver::detachAll()
{
    detachWhere([](uint16_t) { return true; });
}

void LinuxClientDriver::handleConnectionClosed(uint16_t connectionId)
{
    // A bind acknowledgement that was still queued when the connection closed attached its
    // device after the unbind notices were made: detach it too.
    detachWhere([connectionId](uint16_t id) { return id == connectionId; });
    clearConnectionAddresses(connectionId);
}
