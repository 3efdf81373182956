// The reply path, which runs on the thread that hands a server's transfer reply to the driver
// (the server connection's reader thread; the transmit thread for the answers the driver makes
// itself): the reply becomes the RET_SUBMIT of the request it answers, written to that
// request's device. Nothing about a reply depends on queue order: its request could only be
// made after its device was attached, and after a detach it finds no request. Also here: every
// write to a kernel socket, and ending a device whose socket failed.

#include <cerrno>
#include <cstring>

#include <sys/socket.h>

#include <wx/log.h>

#include "app/SystemError.h"
#include "driver/KernelReply.h"
#include "driver/KernelWriteTexts.h"
#include "driver/LinuxClientDriver.h"
#include "driver/TransferMessages.h"
#include "net/ProtocolHandler.h"

namespace {

constexpr uint8_t kSetupSetConfiguration = 9;

bool isSetConfiguration(const UsbipHeader& request)
{
    const uint8_t* s = request.setup;
    return request.ep == 0 && s[0] == 0x00 && s[1] == kSetupSetConfiguration && setupIndex(s) == 0 && s[6] == 0 &&
           s[7] == 0;
}

} // namespace

void LinuxClientDriver::takeServerMessage(MsgPtr message, uint16_t connectionId, const std::atomic<bool>& abandon)
{
    if (!message || !ProtocolHandler::isTransferReply(message->type))
        return ClientDriver::takeServerMessage(std::move(message), connectionId, abandon);
    traceMessage("u->d", *message);
    answerServerReply(std::move(message), connectionId);
}

void LinuxClientDriver::answerServerReply(MsgPtr message, uint16_t connectionId)
{
    // Only the low half carries a seqnum; anything else was never a request of ours.
    if (message->requestId >> 32)
        return;
    std::optional<PendingRequest> request =
        pendingRequests.take({{message->deviceAddress, connectionId}, static_cast<uint32_t>(message->requestId)});
    // Answered already, unlinked, or never sent (MSG_ABORT_ENDPOINT_ACK among them).
    if (!request)
        return;
    AttachedDevice& device = *request->device;
    KernelReply reply;
    buildKernelReply(*request, *message, reply);
    if (reply.fault) {
        device.log.log(wxLOG_Error, "Reply %u of connection %u for device %u refused: %s", unsigned{message->type},
                       unsigned{connectionId}, message->deviceAddress, reply.fault);
    } else if (message->type == MSG_CTRL_TRANSFER_ACK && isSetConfiguration(request->header)) {
        int32_t status = 0;
        std::memcpy(&status, msgPayload(message.get()) + 8, sizeof status);
        if (status == 0)
            device.setConfiguration(setupValue(request->header.setup));
    }
    answerKernel(*request, reply);
}

bool LinuxClientDriver::writeToKernel(const DevicePtr& device, const iovec* pieces, int count,
                                      const KernelWriteTexts& texts)
{
    const auto send = [this](int socket, const msghdr* message, int flags) {
        return sendToKernel(socket, message, flags);
    };
    const KernelLink::WriteResult result = device->link.write(pieces, count, send);
    // EBADF: the link has ended, nobody reads any more (its device is gone), or another write
    // cut it and ends the device.
    if (result.error == 0 || result.error == EBADF)
        return result.error == 0;
    const char* format = result.partial ? texts.partial[result.piece] : texts.failed[result.piece];
    if (format)
        device->log.log(wxLOG_Error, format, static_cast<unsigned long>(result.error), systemErrorText(result.error));
    // Part of a reply in the stream puts the kernel out of step with every later one; a reply
    // that never went out leaves a request the kernel waits for that nothing else answers.
    // Either way only a detach makes the kernel give back what it holds.
    endDevice(device, result.limitPassed ? "the kernel did not take a reply within the write limit"
                      : result.begun     ? "a reply to the kernel failed part way"
                                         : "a reply to the kernel failed");
    return false;
}

ssize_t LinuxClientDriver::sendToKernel(int socket, const msghdr* message, int flags)
{
    return ::sendmsg(socket, message, flags);
}

void LinuxClientDriver::endDevice(const DevicePtr& device, const char* why)
{
    // Once per device. A device already gone for another reason (detached, its connection
    // closed, the driver stopping) is being ended already.
    if (!device->markGone())
        return;
    device->log.log(wxLOG_Error, "Device %u of connection %u is detached and given back: %s", device->key.address,
                    unsigned{device->key.connectionId}, why);
    queueDeviceEnd(device);
}
