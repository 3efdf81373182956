// Every USBIP_CMD_SUBMIT the kernel sends for an attached device becomes one server message,
// except SET_ADDRESS, which the host controller answers itself. Runs on the device's receive
// thread; the OUT data are read straight into the message that carries them.

#include <wx/log.h>

#include "driver/KernelReply.h"
#include "driver/KernelStreamReader.h"
#include "driver/KernelWriteTexts.h"
#include "driver/LinuxClientDriver.h"
#include "driver/TransferMessages.h"

namespace {

constexpr uint8_t kRequestSetAddress = 5;
constexpr uint8_t kRequestClearFeature = 1;
constexpr uint8_t kFeatureEndpointHalt = 0;
constexpr int32_t kErrnoEnomem = -12;

// What failed while reading a request's parts from the kernel's stream.
constexpr const char* kOutDataFailed = "Receive submit usbip out data failed, error %lu (%s)";
constexpr const char* kOutDataPartial = "Received partial usbip out data, error %lu (%s)";
constexpr const char* kIsoOutDataFailed = "Receive submit usbip (iso out) data failed, error %lu (%s)";
constexpr const char* kIsoOutDataPartial = "Received partial usbip (iso out) data, error %lu (%s)";
constexpr const char* kIsoPacketsFailed = "Receive submit usbip (iso in packet setup) data failed, error %lu (%s)";
constexpr const char* kIsoPacketsPartial = "Received partial usbip (iso packet setup) data, error %lu (%s)";

uint32_t transferFlags(uint32_t kernelFlags)
{
    return (kernelFlags & kUrbShortNotOk ? 2u : 0u) | (kernelFlags & kUrbIsoAsap ? 4u : 0u);
}

} // namespace

void LinuxClientDriver::answerKernel(const PendingRequest& request, const KernelReply& reply)
{
    iovec pieces[3] = {{const_cast<uint8_t*>(reply.header), kUsbipHeaderSize},
                       {const_cast<uint8_t*>(reply.data), reply.dataLength},
                       {const_cast<uint8_t*>(reply.isoDescriptors.data()), reply.isoDescriptors.size()}};
    writeToKernel(request.device, pieces, 3, retSubmitTexts(request.replyType));
}

bool LinuxClientDriver::translateCmdSubmitToKelvara(const UsbipHeader& received, const DevicePtr& device,
                                                     KernelStreamReader& in)
{
    UsbipHeader header = received;
    // Checked before anything is allocated: the stream decides no sizes of ours.
    if (header.transferBufferLength < 0 || static_cast<uint32_t>(header.transferBufferLength) > kMaxTransferLength ||
        header.numberOfPackets > kMaxIsoPackets) {
        device->log.log(wxLOG_Error, "USB/IP request %u of device %u refused: %d bytes, %d packets; closing its socket",
                        header.seqnum, header.devid, header.transferBufferLength, header.numberOfPackets);
        return false;
    }
    const uint32_t length = static_cast<uint32_t>(header.transferBufferLength);
    const uint32_t outLength = header.direction == kUsbipDirIn ? 0 : length;
    const uint32_t packets = isoPacketCount(header);
    // The device is the one this socket serves, whatever devid the request names.
    const uint32_t address = device->key.address;
    const uint32_t endpoint = header.endpointAddress();
    const uint32_t flags = transferFlags(header.transferFlags);
    const uint8_t* setup = header.setup;
    // The kernel follows the header with the OUT data, then the packet descriptors.
    const char* dataFailed = packets > 0 ? kIsoOutDataFailed : kOutDataFailed;
    const char* dataPartial = packets > 0 ? kIsoOutDataPartial : kOutDataPartial;
    const size_t descriptorBytes = size_t{packets} * kUsbipIsoDescriptorSize;

    MsgPtr message;
    bool isochronous = false;
    // The answer when no message can be made.
    int32_t refusal = kErrnoEnomem;
    if (header.ep == 0) {
        if (setup[0] == 0x00 && setup[1] == kRequestSetAddress) {
            if (!readRequestPart(*device, in, nullptr, outLength, dataFailed, dataPartial) ||
                !readRequestPart(*device, in, nullptr, descriptorBytes, kIsoPacketsFailed, kIsoPacketsPartial))
                return false;
            KernelReply reply;
            buildSetAddressReply(header, reply);
            iovec piece{reply.header, kUsbipHeaderSize};
            return writeToKernel(device, &piece, 1, kSetAddressTexts);
        }
        if (setup[0] == 0x02 && setup[1] == kRequestClearFeature && setupValue(setup) == kFeatureEndpointHalt)
            message = buildClearHalt(header.seqnum, address, setupIndex(setup));
        else
            message = buildCtrlTransfer(header.seqnum, address, flags, setup, outLength);
    } else {
        const int pipeType = device->endpointPipeType(endpoint);
        if (pipeType < 0) {
            device->log.log(wxLOG_Info, "Unknown endpoint type for device %u, ep %u", header.devid, header.ep);
            refusal = kErrnoEproto;
        } else if (pipeType == static_cast<int>(kPipeIsochronous) && packets == 0) {
            // An isochronous transfer without packets has nothing to carry; nothing follows a
            // count that is not positive, so the stream stays in step.
            device->log.log(wxLOG_Error, "USB/IP request %u of device %u refused: isochronous with %d packets",
                            header.seqnum, header.devid, header.numberOfPackets);
            refusal = kErrnoEinval;
        } else if (pipeType == static_cast<int>(kPipeIsochronous)) {
            isochronous = true;
            message = buildIsoTransfer(header.seqnum, address, endpoint, static_cast<uint8_t>(flags), length,
                                       static_cast<uint32_t>(header.startFrame), packets, outLength);
        } else {
            message = buildBulkIntTransfer(header.seqnum, address, endpoint, static_cast<uint8_t>(flags),
                                           static_cast<uint32_t>(pipeType), length, outLength);
        }
    }

    const bool carriesData = message && message->type != MSG_CLEAR_HALT;
    if (!readRequestPart(*device, in, carriesData ? transferData(*message) : nullptr, outLength, dataFailed,
                         dataPartial))
        return false;
    PendingRequest pending;
    if (packets > 0) {
        pending.isoPackets.resize(descriptorBytes);
        if (!readRequestPart(*device, in, pending.isoPackets.data(), descriptorBytes, kIsoPacketsFailed,
                             kIsoPacketsPartial))
            return false;
    }
    // Only an isochronous transfer has packets in its reply; the kernel reads none for others.
    if (!isochronous) {
        header.numberOfPackets = 0;
        pending.isoPackets.clear();
    } else if (message) {
        for (uint32_t i = 0; i < packets; ++i)
            setIsoRequestPacketLength(*message, i, getBe32(pending.isoPackets.data() + size_t{i} * 16 + 4));
    }
    pending.header = header;
    pending.device = device;
    // The request remembers what it went out as: only that kind's reply answers it.
    pending.replyType = message ? replyTypeFor(message->type) : isochronous ? MSG_ISO_TRANSFER_ACK : 0;

    if (!message) {
        // No server can take it (an endpoint the descriptors do not name, or no memory): the
        // kernel gets its answer now instead of waiting until it gives up.
        KernelReply reply;
        buildKernelErrorReply(pending, refusal, reply);
        answerKernel(pending, reply);
        return true;
    }
    const PendingKey key{device->key, header.seqnum};
    // Recorded before it leaves, so that an immediate reply finds it.
    pendingRequests.insert(key, std::move(pending));
    // Nothing goes to a server once the device is gone (detached, released, its connection
    // closed): the request is answered here instead.
    if (handleDriverRxMsg(std::move(message), device->key.connectionId, device->goneFlag()))
        return true;
    // Its connection or device is gone: answer now rather than leave the kernel waiting.
    if (std::optional<PendingRequest> dropped = pendingRequests.take(key)) {
        KernelReply reply;
        buildKernelErrorReply(*dropped, kErrnoEnodev, reply);
        answerKernel(*dropped, reply);
    }
    return true;
}
