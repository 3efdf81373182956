// Every USBIP_CMD_SUBMIT the kernel sends for an attached device becomes one server message,
// except SET_ADDRESS, which the host controller answers itself. Runs on the device's receive
// thread; the OUT data are read straight into the message that carries them.

#include <wx/log.h>

#include "app/SystemError.h"
#include "driver/KernelReply.h"
#include "driver/KernelStreamReader.h"
#include "driver/LinuxClientDriver.h"
#include "driver/TransferMessages.h"
#include "driver/DescriptorWalk.h"
#include "driver/DriverPeerLog.h"

namespace {

constexpr uint8_t kRequestSetAddress = 5;
constexpr uint8_t kRequestClearFeature = 1;
constexpr uint8_t kFeatureEndpointHalt = 0;
constexpr int32_t kErrnoEnomem = -12;

uint32_t transferFlags(uint32_t kernelFlags)
{
    return (kernelFlags & kUrbShortNotOk ? 2u : 0u) | (kernelFlags & kUrbIsoAsap ? 4u : 0u);
}

int endpointSlot(uint32_t endpoint)
{
    return static_cast<int>((endpoint & 0x0f) | (endpoint & 0x80 ? 16 : 0));
}

} // namespace

int LinuxClientDriver::endpointPipeType(const DevicePair& device, uint32_t endpoint)
{
    std::lock_guard<std::mutex> lock(recordLock);
    auto found = deviceRecords.find(uint64_t{device.connectionId} << 32 | device.address);
    if (found == deviceRecords.end())
        return -1;
    DeviceRecord& record = *found->second;
    int8_t& cached = record.endpointTypes[endpointSlot(endpoint)];
    if (cached < 0)
        cached = static_cast<int8_t>(findEndpointType(record.descriptors, record.currentConfiguration, endpoint));
    return cached;
}

void LinuxClientDriver::answerKernel(KernelLink& link, const KernelReply& reply, const char* what)
{
    iovec pieces[3] = {{const_cast<uint8_t*>(reply.header), kUsbipHeaderSize},
                       {const_cast<uint8_t*>(reply.data), reply.dataLength},
                       {const_cast<uint8_t*>(reply.isoDescriptors.data()), reply.isoDescriptors.size()}};
    const int error = link.write(pieces, 3);
    // A link that ended has no reader left: its device is gone.
    if (error != 0 && error != EBADF)
        driverPeerLog().log(wxLOG_Error, "Send %s to vhci_hcd failed, error %lu (%s)", what,
                            static_cast<unsigned long>(error), systemErrorText(error));
}

bool LinuxClientDriver::translateCmdSubmitToKelvara(const UsbipHeader& received, const std::shared_ptr<KernelLink>& link,
                                                     KernelStreamReader& in)
{
    UsbipHeader header = received;
    // Checked before anything is allocated: the stream decides no sizes of ours.
    if (header.transferBufferLength < 0 || static_cast<uint32_t>(header.transferBufferLength) > kMaxTransferLength ||
        header.numberOfPackets > kMaxIsoPackets) {
        driverPeerLog().log(wxLOG_Error,
                            "USB/IP request %u of device %u refused: %d bytes, %d packets; closing its socket",
                            header.seqnum, header.devid, header.transferBufferLength, header.numberOfPackets);
        return false;
    }
    const uint32_t length = static_cast<uint32_t>(header.transferBufferLength);
    const uint32_t outLength = header.direction == kUsbipDirIn ? 0 : length;
    const uint32_t packets = isoPacketCount(header);
    const DevicePair device = lookupLocalAddress(header.devid);
    const uint32_t endpoint = header.endpointAddress();
    const uint32_t flags = transferFlags(header.transferFlags);
    const uint8_t* setup = header.setup;

    MsgPtr message;
    bool isochronous = false;
    // The answer when no message can be made.
    int32_t refusal = kErrnoEnomem;
    if (header.ep == 0) {
        if (setup[0] == 0x00 && setup[1] == kRequestSetAddress) {
            if (!in.skip(outLength + size_t{packets} * kUsbipIsoDescriptorSize))
                return false;
            KernelReply reply;
            buildSetAddressReply(header, reply);
            iovec piece{reply.header, kUsbipHeaderSize};
            const int error = link->write(&piece, 1);
            if (error != 0) {
                driverPeerLog().log(wxLOG_Error, "Sending manual ret_submit for SET_ADDRESS, error %lu (%s)",
                                    static_cast<unsigned long>(error), systemErrorText(error));
                return false;
            }
            return true;
        }
        if (setup[0] == 0x02 && setup[1] == kRequestClearFeature && setupValue(setup) == kFeatureEndpointHalt)
            message = buildClearHalt(header.seqnum, device.address, setupIndex(setup));
        else
            message = buildCtrlTransfer(header.seqnum, device.address, flags, setup, outLength);
    } else {
        const int pipeType = endpointPipeType(device, endpoint);
        if (pipeType < 0) {
            driverPeerLog().log(wxLOG_Info, "Unknown endpoint type for device %u, ep %u", header.devid, header.ep);
            refusal = kErrnoEproto;
        } else if (pipeType == static_cast<int>(kPipeIsochronous) && packets == 0) {
            // An isochronous transfer without packets has nothing to carry; nothing follows a
            // count that is not positive, so the stream stays in step.
            driverPeerLog().log(wxLOG_Error, "USB/IP request %u of device %u refused: isochronous with %d packets",
                                header.seqnum, header.devid, header.numberOfPackets);
            refusal = kErrnoEinval;
        } else if (pipeType == static_cast<int>(kPipeIsochronous)) {
            isochronous = true;
            message = buildIsoTransfer(header.seqnum, device.address, endpoint, static_cast<uint8_t>(flags), length,
                                       static_cast<uint32_t>(header.startFrame), packets, outLength);
        } else {
            message = buildBulkIntTransfer(header.seqnum, device.address, endpoint, static_cast<uint8_t>(flags),
                                           static_cast<uint32_t>(pipeType), length, outLength);
        }
    }

    // The OUT data, then the packet descriptors, as they follow the header on the stream.
    const bool carriesData = message && message->type != MSG_CLEAR_HALT;
    if (carriesData) {
        if (in.read(transferData(*message), outLength) != outLength)
            return false;
    } else if (!in.skip(outLength)) {
        return false;
    }
    PendingRequest pending;
    if (packets > 0) {
        pending.isoPackets.resize(size_t{packets} * kUsbipIsoDescriptorSize);
        if (in.read(pending.isoPackets.data(), pending.isoPackets.size()) != pending.isoPackets.size())
            return false;
    }
    // Only an isochronous transfer has packets in its reply; the kernel reads none for others.
    if (!isochronous) {
        header.numberOfPackets = 0;
        pending.isoPackets.clear();
    } else {
        for (uint32_t i = 0; i < packets; ++i)
            setIsoRequestPacketLength(*message, i, getBe32(pending.isoPackets.data() + size_t{i} * 16 + 4));
    }
    pending.header = header;
    pending.link = link;

    if (!message) {
        // No server can take it (an endpoint the descriptors do not name, or no memory): the
        // kernel gets its answer now instead of waiting until it gives up.
        KernelReply reply;
        buildKernelErrorReply(pending, refusal, reply);
        answerKernel(*link, reply, "RET_SUBMIT");
        return true;
    }
    const PendingKey key{device.connectionId, device.address, header.seqnum};
    // Recorded before it leaves, so that an immediate reply finds it.
    pendingRequests.insert(key, std::move(pending));
    if (handleDriverRxMsg(std::move(message), device.connectionId))
        return true;
    // Its connection is gone: answer now rather than leave the kernel waiting.
    if (std::optional<PendingRequest> dropped = pendingRequests.take(key)) {
        KernelReply reply;
        buildKernelErrorReply(*dropped, kErrnoEnodev, reply);
        answerKernel(*link, reply, "RET_SUBMIT");
    }
    return true;
}
