// Attaching a device the server bound to this client to a vhci_hcd port, and detaching it
// again. Transmit thread only, one acknowledgement at a time.

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/SystemError.h"
#include "app/payloads/MessageBoxEvent.h"
#include "driver/DriverPeerLog.h"
#include "driver/LinuxClientDriver.h"
#include "driver/TransferMessages.h"

namespace {

constexpr int32_t kStyleWarning = 0x104;
// How long the attach step waits for a receive thread to take the device's socket; the
// accept thread answers at once, unless the machine is very busy.
constexpr auto kClaimWait = std::chrono::milliseconds(10000);

} // namespace

void LinuxClientDriver::bindDevice(const MsgHeader& message, uint16_t connectionId)
{
    const DeviceKey key{message.deviceAddress, connectionId};
    BindAck ack;
    if (!readBindAck(message, ack)) {
        driverPeerLog().log(wxLOG_Error,
                            "Bind acknowledgement for device %u of connection %u refused: %u payload bytes, too short "
                            "for its descriptors and name",
                            key.address, unsigned{connectionId}, message.payloadLength);
        releaseAtServer(key);
        return;
    }
    if (stopping.load()) {
        releaseAtServer(key);
        return;
    }
    const uint32_t speed = vhci.kernelSpeed(ack.speed);
    if (speed == 0) {
        // The console writes the box as a line too: both, or neither.
        const bool told = driverPeerLog().log(wxLOG_Message,
                                              "\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port, "
                                              "OR use Linux kernel 4.13 or later",
                                              ack.name);
        releaseAtServer(key);
        if (told)
            postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                      MessageBoxEvent(wxString::Format("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub "
                                                       "or port before using.\nOR use Linux kernel 4.13 or later",
                                                       ack.name),
                                      kStyleWarning));
        return;
    }
    // A full table must not attach the device under devid 0, which names no device.
    const uint8_t devid = compressAddress(key.address, connectionId);
    if (devid == 0 || !attachToPort(message, connectionId, devid, speed))
        releaseAtServer(key);
}

bool LinuxClientDriver::attachToPort(const MsgHeader& message, uint16_t connectionId, uint8_t devid, uint32_t speed)
{
    const uint32_t address = message.deviceAddress;
    std::vector<int> refused;
    int port = vhci.getFreePort(speed);
    if (port < 0)
        return false;
    BindAck ack;
    readBindAck(message, ack);
    auto device = std::make_shared<AttachedDevice>(
        DeviceKey{address, connectionId}, devid,
        std::vector<uint8_t>(ack.descriptors, ack.descriptors + kDescriptorAreaSize), nextToken++);
    // In the table before the accept thread looks its token up, and before the attach write
    // after which the kernel asks for descriptors at once.
    const DevicePtr previous = devices.put(device);
    // The server bound a device again that is still attached: one device, one port.
    if (previous)
        detachDevice(previous);
    auto giveUp = [&] {
        devices.remove(device);
        device->markGone();
        return false;
    };
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        const int error = errno;
        driverPeerLog().log(wxLOG_Error, "socket create failed, error %lu (%s)", static_cast<unsigned long>(error),
                            systemErrorText(error));
        return giveUp();
    }
    sockaddr_un local;
    const socklen_t localLength = localSocketAddress(local);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&local), localLength) != 0) {
        const int error = errno;
        driverPeerLog().log(wxLOG_Error, "connect failed, error %lu (%s)", static_cast<unsigned long>(error),
                            systemErrorText(error));
        return giveUp();
    }
    if (!handOverSocket(socket.get(), *device))
        return giveUp();
    // A port the kernel refuses (taken meanwhile) is worth one more try on another.
    for (int attempt = 0; attempt < 2 && port >= 0; ++attempt) {
        device->port = port;
        if (vhci.attach(port, socket.get(), devid, speed)) {
            // The kernel may have dropped the device already and its receive thread released
            // it: then it is not bound here any more.
            devices.markBound(device);
            return true;
        }
        driverPeerLog().log(wxLOG_Error, "Error attaching remote device %u to vhci_hcd virtual port %d", address, port);
        refused.push_back(port);
        port = attempt == 0 ? vhci.getFreePort(speed, refused) : -1;
    }
    return giveUp();
}

bool LinuxClientDriver::handOverSocket(int socket, AttachedDevice& device)
{
    // The token reaches our end of the pair before anything the kernel sends: it tells the
    // accept thread which device the socket serves.
    const uint64_t token = device.token;
    if (::send(socket, &token, sizeof token, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof token)) {
        const int error = errno;
        driverPeerLog().log(wxLOG_Error, "connect failed, error %lu (%s)", static_cast<unsigned long>(error),
                            systemErrorText(error));
        return false;
    }
    // Only a socket that a receive thread reads may go to the kernel: without one, nothing
    // would answer the device, and nothing would notice its end.
    if (!device.waitClaimed(kClaimWait)) {
        driverPeerLog().log(wxLOG_Error, "Device %u of connection %u not attached: no receive thread took its socket",
                            device.key.address, unsigned{device.key.connectionId});
        return false;
    }
    return true;
}

void LinuxClientDriver::handleDeviceUnbindAckMsg(const MsgHeader& message, uint16_t connectionId)
{
    if (DevicePtr device = devices.take({message.deviceAddress, connectionId}))
        detachDevice(device);
}

void LinuxClientDriver::detachDevice(const DevicePtr& device)
{
    device->detachRequested = true;
    device->markGone();
    const int port = device->port.load();
    if (port < 0)
        return;
    // The port may not be this device's any more: the kernel can give a device up by itself
    // (an administrator's detach, a USB/IP error) while its receive thread, held in a send to
    // its server, has not noticed, and another device may hold the port since. A detach
    // names a port only, so it is written only for a port that still names this device.
    switch (vhci.portHolder(port, device->devid)) {
    case VhciHcd::PortHolder::kFree:
        return;
    case VhciHcd::PortHolder::kDevice:
        if (vhci.detach(port))
            return;
        driverPeerLog().log(wxLOG_Error, "Failed to detach device from vhci_hcd");
        break;
    case VhciHcd::PortHolder::kOther:
        break;
    }
    // The kernel drops a device whose socket ends, wherever it is; this touches no other.
    device->link.shutdown();
}
