// The receive thread of each attached device: it reads the kernel's requests from the device's
// socket, hands submits to the submit translation (SubmitTranslation.cpp), answers unlinks
// itself, and when the stream ends finds out whether the kernel dropped the device.

#include <unistd.h>

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/SystemError.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "driver/KernelReply.h"
#include "driver/KernelStreamReader.h"
#include "driver/KernelWriteTexts.h"
#include "driver/LinuxClientDriver.h"
#include "driver/TransferMessages.h"

void LinuxClientDriver::usbipRxThreadRoutine(int socket, DevicePtr device, std::shared_ptr<Receiver> receiver)
{
    // Too late when the attach step gave up waiting: the kernel never gets this socket.
    if (device->claim())
        serveKernelSocket(device, socket);
    else
        ::close(socket);
    {
        std::lock_guard<std::mutex> lock(receiverLock);
        receiver->finished = true;
    }
    receiverFinished.notify_all();
}

void LinuxClientDriver::serveKernelSocket(const DevicePtr& device, int socket)
{
    device->link.adopt(socket, kernelWriteLimit);
    // stop may have shut the links down before this one was known.
    if (stopping.load())
        device->link.shutdown();
    KernelStreamReader in(socket);
    while (readRequests(device, in)) {
    }
    receiverEnded(device);
}

bool LinuxClientDriver::readRequests(const DevicePtr& device, KernelStreamReader& in)
{
    uint8_t bytes[kUsbipHeaderSize];
    const size_t got = in.read(bytes, sizeof bytes);
    if (got != sizeof bytes) {
        const int error = in.error();
        // A socket the kernel closed ends the thread without a word.
        if (error != 0 && got == 0)
            device->log.log(wxLOG_Error, "Receive usbip header failed, error %lu (%s)",
                            static_cast<unsigned long>(error), systemErrorText(error));
        else if (error != 0)
            device->log.log(wxLOG_Error, "Received partial usbip header, error %lu (%s)",
                            static_cast<unsigned long>(error), systemErrorText(error));
        return false;
    }
    const UsbipHeader header = UsbipHeader::parse(bytes);
    switch (header.command) {
    case USBIP_CMD_SUBMIT:
        return translateCmdSubmitToKelvara(header, device, in);
    case USBIP_CMD_UNLINK:
        translateUnlinkSubmitToKelvara(header, device);
        return true;
    default:
        // Nothing tells how long this request is: the stream cannot be followed any further.
        device->log.log(wxLOG_Error, "Unknown usbip header.base.command %u ", header.command);
        return false;
    }
}

bool LinuxClientDriver::readRequestPart(AttachedDevice& device, KernelStreamReader& in, uint8_t* to, size_t count,
                                        const char* failedText, const char* partialText)
{
    const size_t got = to ? in.read(to, count) : in.skip(count);
    if (got == count)
        return true;
    const int error = in.error();
    // Failed: nothing of it came, and the socket reported an error. Anything else short, the
    // stream's clean end among it, is a request cut part way.
    device.log.log(wxLOG_Error, got == 0 && error != 0 ? failedText : partialText, static_cast<unsigned long>(error),
                   systemErrorText(error));
    return false;
}

void LinuxClientDriver::translateUnlinkSubmitToKelvara(const UsbipHeader& header, const DevicePtr& device)
{
    std::optional<PendingRequest> cancelled = pendingRequests.take({device->key, header.transferFlags});
    // Already answered (or never sent): the kernel has its reply, nothing more to say.
    if (!cancelled)
        return;
    // A message that cannot be made is no abort: the server's late reply finds no request.
    handleDriverRxMsg(buildAbortEndpoint(device->key.address, cancelled->header.endpointAddress()),
                      device->key.connectionId, device->goneFlag());
    uint8_t reply[kUsbipHeaderSize];
    buildUnlinkReply(header, cancelled->header, reply);
    iovec piece{reply, sizeof reply};
    writeToKernel(device, &piece, 1, kUnlinkTexts);
}

void LinuxClientDriver::receiverEnded(const DevicePtr& device)
{
    device->link.end();
    device->markGone();
    // Their replies have nowhere to go.
    pendingRequests.purge(device.get());
    if (device->detachRequested.load() || stopping.load())
        return;
    // While it is in the table its attach write was made or is being made (one the kernel
    // refused keeps our end open until the attach step takes it out): the kernel dropped the
    // device by itself, and it is still the server's to give back. Taking it out tells the
    // attach step that it is gone.
    if (!devices.remove(device))
        return;
    device->log.log(wxLOG_Message, "Device %u of connection %u left the virtual host controller, releasing it",
                    device->key.address, unsigned{device->key.connectionId});
    releaseAtServer(device->key);
}

void LinuxClientDriver::releaseAtServer(const DeviceKey& key)
{
    postEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(key.address, key.connectionId));
}
