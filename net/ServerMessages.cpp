#include "net/ServerMessages.h"

#include <cstdlib>
#include <cstring>

#include "net/PayloadView.h"

void readDeviceInfo(const MsgHeader& message, DeviceEvent& device)
{
    const PayloadView p(message);
    const size_t length = p.size();
    device.idVendor = p.le16(0);
    device.idProduct = p.le16(2);
    device.vendor = p.utf8Text(4, 64);
    device.product = p.utf8Text(68, 64);
    device.address = p.le32(132);
    device.state = p.u8(136) & 0x03;
    device.boundConnectionUUID = p.raw<16>(137);
    // Kept as the four bytes the server sent, in their order.
    std::memcpy(&device.boundConnectionIp, p.raw<4>(153).data(), 4);
    device.nickname = p.utf8Text(157, 64);
    device.numConfigurations = p.u8(221);
    device.numInterfacesInFirstConfiguration = p.u8(222);
    device.firstInterfaceClass = p.u8(223);
    device.firstInterfaceSubClass = p.u8(224);
    device.firstInterfaceProtocol = p.u8(225);
    // Older servers send shorter announcements; each newer field is there only when whole.
    if (length >= 290)
        device.clientId = p.utf8Text(226, 64);
    if (length >= 306)
        device.boundConnectionIp6 = p.raw<16>(290);
    if (length >= 434)
        device.deviceSerial = p.utf8Text(306, 128);
    if (length >= 498)
        device.boundClientHostname = p.utf8Text(434, 64);
    if (length >= 499)
        device.hideClientInfo = p.u8(498) != 0;
}

void readServerConfigChanged(const MsgHeader& message, ServerConfigChangedEvent& changed)
{
    const PayloadView p(message);
    changed.serverName = p.u8(0) == 0 ? wxString() : p.utf8Text(0, 128);
    changed.serverSerial = p.localText(128, 37);
    if (p.size() >= 187) {
        changed.farreachAvailable = p.u8(169) != 0 ? 1 : 0;
        changed.farreachEnabled = p.u8(170) != 0 ? 1 : 0;
        changed.farreachId = p.raw<16>(171);
    }
    if (p.size() >= 192) {
        changed.farreachPin = p.raw<4>(187);
        changed.farreachAuthorized = static_cast<int8_t>(p.u8(191));
    }
}

namespace {

constexpr uint64_t kIsoFixedLength = 12;
constexpr uint64_t kIsoDescriptorLength = 12;

struct IsoLayout {
    uint64_t packed = 0;      // X
    uint64_t packets = 0;     // k
    uint64_t slotTotal = 0;   // S
    uint64_t newPayload = 0;  // 12 + 12k + S
};

// Every check of the rebuild, in 64-bit arithmetic: a server's counts may add up to anything,
// and nothing is allocated or moved before they all hold.
IsoRebuildResult checkIsoLayout(const MsgHeader& message, IsoLayout& out)
{
    const PayloadView p(message);
    const uint64_t length = p.size();
    if (length < kIsoFixedLength)
        return IsoRebuildResult::TooShort;
    out.packed = p.le32(0);
    if (kIsoFixedLength + out.packed > length)
        return IsoRebuildResult::DataPastEnd;
    out.packets = (length - kIsoFixedLength - out.packed) / kIsoDescriptorLength;
    uint64_t actualTotal = 0;
    for (uint64_t i = 0; i < out.packets; ++i) {
        const size_t entry = static_cast<size_t>(kIsoFixedLength + i * kIsoDescriptorLength);
        const uint64_t packetLength = p.le32(entry);
        const uint64_t actualLength = p.le32(entry + 4);
        if (actualLength > packetLength)
            return IsoRebuildResult::ActualOverPacket;
        out.slotTotal += packetLength;
        actualTotal += actualLength;
    }
    // Without descriptors nothing is spread, and the packed bytes are simply left behind.
    if (out.packets > 0 && actualTotal != out.packed)
        return IsoRebuildResult::ActualSumNotData;
    out.newPayload = kIsoFixedLength + out.packets * kIsoDescriptorLength + out.slotTotal;
    // No larger than a reply the server could have sent as it is.
    if (kMsgHeaderSize + out.newPayload > kMaxFrameSize)
        return IsoRebuildResult::TooLarge;
    return IsoRebuildResult::Ok;
}

bool growMessage(MsgPtr& message, uint64_t newPayload)
{
    const uint64_t oldPayload = message->payloadLength;
    if (newPayload <= oldPayload)
        return true;
    void* grown = std::realloc(message.get(), static_cast<size_t>(kMsgHeaderSize + newPayload));
    if (!grown)
        return false;
    message.release();
    message.reset(static_cast<MsgHeader*>(grown));
    // Bytes the rebuild does not fill go to the kernel and on to whoever reads the device:
    // never hand it stale heap contents.
    std::memset(msgPayload(message.get()) + oldPayload, 0, static_cast<size_t>(newPayload - oldPayload));
    return true;
}

// Moves each packet's bytes from the packed area to its slot, from the last packet down to
// the second, so no packed byte is overwritten before it has been moved; then clears the rest
// of every slot, which would otherwise hold bytes of other packets.
void spreadPackets(MsgHeader& message, const IsoLayout& layout)
{
    uint8_t* payload = msgPayload(&message);
    uint8_t* data = payload + kIsoFixedLength + layout.packets * kIsoDescriptorLength;
    auto descriptor = [&](uint64_t i) {
        return PayloadView(payload + kIsoFixedLength + i * kIsoDescriptorLength, kIsoDescriptorLength);
    };
    uint64_t packedEnd = layout.packed;
    uint64_t slotStart = layout.slotTotal;
    for (uint64_t i = layout.packets; i-- > 1;) {
        const uint64_t packetLength = descriptor(i).le32(0);
        const uint64_t actualLength = descriptor(i).le32(4);
        slotStart -= packetLength;
        packedEnd -= actualLength;
        std::memmove(data + slotStart, data + packedEnd, static_cast<size_t>(actualLength));
    }
    slotStart = 0;
    for (uint64_t i = 0; i < layout.packets; ++i) {
        const uint64_t packetLength = descriptor(i).le32(0);
        const uint64_t actualLength = descriptor(i).le32(4);
        std::memset(data + slotStart + actualLength, 0, static_cast<size_t>(packetLength - actualLength));
        slotStart += packetLength;
    }
}

} // namespace

// A failed transfer carries its negative result where the packed length would be, and no
// data: it becomes a 37 with that result and every actual length zero, so the kernel learns of
// the failure instead of waiting for a reply that never comes.
static void failCompactIsoAck(MsgHeader& message)
{
    const uint64_t packets = (message.payloadLength - kIsoFixedLength) / kIsoDescriptorLength;
    uint8_t* payload = msgPayload(&message);
    for (uint64_t i = 0; i < packets; ++i)
        std::memset(payload + kIsoFixedLength + i * kIsoDescriptorLength + 4, 0, 4);
    message.type = MSG_ISO_TRANSFER_ACK;
    message.payloadLength = static_cast<uint32_t>(kIsoFixedLength + packets * kIsoDescriptorLength);
}

IsoRebuildResult rebuildCompactIsoAck(MsgPtr& message)
{
    if (message->payloadLength >= kIsoFixedLength && PayloadView(*message).les32(0) < 0) {
        failCompactIsoAck(*message);
        return IsoRebuildResult::Ok;
    }
    IsoLayout layout;
    const IsoRebuildResult checked = checkIsoLayout(*message, layout);
    if (checked != IsoRebuildResult::Ok)
        return checked;
    if (!growMessage(message, layout.newPayload))
        return IsoRebuildResult::NoMemory;
    spreadPackets(*message, layout);
    message->type = MSG_ISO_TRANSFER_ACK;
    message->payloadLength = static_cast<uint32_t>(layout.newPayload);
    return IsoRebuildResult::Ok;
}

const char* isoRebuildText(IsoRebuildResult result)
{
    switch (result) {
    case IsoRebuildResult::Ok:
        return "rebuilt";
    case IsoRebuildResult::TooShort:
        return "shorter than its fixed fields";
    case IsoRebuildResult::DataPastEnd:
        return "packed data runs past the payload";
    case IsoRebuildResult::ActualOverPacket:
        return "an actual length exceeds its packet length";
    case IsoRebuildResult::ActualSumNotData:
        return "actual lengths do not add up to the packed data";
    case IsoRebuildResult::TooLarge:
        return "packet lengths add up to more than a message may hold";
    case IsoRebuildResult::NoMemory:
        return "out of memory";
    }
    return "unknown";
}

bool isConfigDescriptorReply(const MsgHeader& message)
{
    const PayloadView p(message);
    return p.u8(0) == 0x80 && p.u8(1) == 6 && p.u8(3) == 2;
}

size_t hideUaspInterfaces(uint8_t* data, size_t n)
{
    constexpr uint8_t kInterface = 4;
    constexpr uint8_t kMassStorage = 8;
    constexpr uint8_t kUasp = 0x62;
    constexpr uint8_t kBulkOnly = 0x50;
    size_t changed = 0;
    size_t i = 0;
    while (i + 1 < n) {
        const uint8_t bLength = data[i];
        if (data[i + 1] == kInterface) {
            if (i + 7 >= n)
                break;
            // bInterfaceProtocol must lie inside this descriptor, not in the one after it.
            if (bLength > 7 && data[i + 5] == kMassStorage && data[i + 7] == kUasp) {
                data[i + 7] = kBulkOnly;
                ++changed;
            }
        }
        if (bLength == 0)
            break;
        i += bLength;
    }
    return changed;
}
