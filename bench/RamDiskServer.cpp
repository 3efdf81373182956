/*
 * Serves one in-memory disk over the protocol: run accepts loopback connections and starts serve
 * on a thread for each, and serve reads every message, hands it to answer and sends back whatever
 * reply it returns. answer handles the session messages itself and passes control transfers to
 * control and bulk transfers to bulk. bulk walks the Bulk-Only phases Command, DataIn or DataOut,
 * and Status; command parses each command block wrapper, and scsi prepares the data or sense for
 * it. The bound flag belongs to each connection, while the phase, transfer and sense fields and
 * the disk are shared under deviceLock. stop shuts every accepted socket down so the serve threads
 * end and can be joined.
 */
#include "bench/RamDiskServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "net/ConnectionFlags.h"
#include "net/TCPTransport.h"

namespace {

constexpr uint32_t kBlock = 512;
constexpr int kEpipe = 32;
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kBulkOut = 0x02;
constexpr uint32_t kCbwSignature = 0x43425355;
constexpr uint32_t kCswSignature = 0x53425355;
// These are fixed payload sizes of the hello, device-info and bind-ack messages; answer,
// deviceInfo and bindAck write at fixed offsets inside them.
constexpr uint32_t kHelloLength = 724;
constexpr uint32_t kDeviceInfoLength = 499;
constexpr uint32_t kDescriptorArea = 65553;
const uint8_t kUuid[16] = {0x70, 0x76, 0x72, 0x61, 0x6d, 0x64, 0x69, 0x73, 0x6b, 1, 2, 3, 4, 5, 6, 7};
const char kName[] = "Portvane Test RAM Disk";

// put16, put32 and get32 copy in host byte order, while getBe32 and putBe32 always use big-endian
// order, as the SCSI address and capacity fields need.
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
uint32_t getBe32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void putBe32(uint8_t* p, uint32_t v) { p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = v; }

// USB 2.0 high-speed mass-storage device: one configuration, one Bulk-Only interface with a
// bulk IN and a bulk OUT endpoint of 512 bytes.
const uint8_t kDeviceDescriptor[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x01, 0x00,
                                       0x00, 0x01, 1, 2, 3, 1};
const uint8_t kConfiguration[32] = {9, 2, 32, 0, 1, 1, 0, 0x80, 50,
                                    9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0,
                                    7, 5, kBulkIn, 2, 0x00, 0x02, 0,
                                    7, 5, kBulkOut, 2, 0x00, 0x02, 0};
const uint8_t kQualifier[10] = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};

std::vector<uint8_t> stringDescriptor(const char* text)
{
    // Each ASCII character is followed by a zero byte; "RAM Disk" has 8 characters, so its length
    // byte is 2 + 2 * 8 = 18.
    std::vector<uint8_t> out{uint8_t(2 + 2 * std::strlen(text)), 3};
    for (const char* c = text; *c; ++c) {
        out.push_back(uint8_t(*c));
        out.push_back(0);
    }
    return out;
}

MsgPtr message(uint8_t type, uint32_t length, const MsgHeader* request = nullptr)
{
    // A reply copies the requestId and deviceAddress of the request it answers, so the peer can
    // match the two.
    MsgPtr m = allocMessage(type, length);
    if (m && request) {
        m->requestId = request->requestId;
        m->deviceAddress = request->deviceAddress;
    }
    return m;
}

} // namespace

RamDiskServer::RamDiskServer(size_t size, uint32_t address) : disk(size), deviceAddress(address)
{
    // Every block names itself, so a misplaced block is seen.
    for (size_t block = 0; block < size / kBlock; ++block) {
        // With address 7, block 3 starts with the 32-bit values 7 and 3, and its byte 8 holds 8 *
        // 7 + 3 = 59.
        uint8_t* b = disk.data() + block * kBlock;
        put32(b, address);
        put32(b + 4, uint32_t(block));
        for (uint32_t i = 8; i < kBlock; ++i)
            b[i] = uint8_t(i * 7 + block);
    }
}

RamDiskServer::~RamDiskServer()
{
    stop();
}

int RamDiskServer::listenOn(int port)
{
    listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Only the loopback interface is bound, and port 0 lets the kernel choose; getsockname then
    // reads back the port actually given.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    socklen_t length = sizeof address;
    if (::bind(listenSocket, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listenSocket, 8) != 0)
        return -1;
    ::getsockname(listenSocket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void RamDiskServer::run()
{
    while (!stopping) {
        pollfd waiting{listenSocket, POLLIN, 0};
        // The 200 ms poll timeout bounds how long run takes to notice stopping; a timeout or error
        // just loops.
        if (::poll(&waiting, 1, 200) <= 0)
            continue;
        int socket = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        int one = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Each socket is recorded under the lock before its thread starts, so stop can shut down
        // every accepted connection.
        std::lock_guard<std::mutex> lock(connectionsLock);
        sockets.push_back(socket);
        connections.emplace_back(&RamDiskServer::serve, this, socket);
    }
}

void RamDiskServer::stop()
{
    stopping = true;
    {
        std::lock_guard<std::mutex> lock(connectionsLock);
        // Shutting the sockets down ends the serve threads' blocking reads, so the joins below can
        // return.
        for (int socket : sockets)
            ::shutdown(socket, SHUT_RDWR);
    }
    for (auto& thread : connections)
        if (thread.joinable())
            thread.join();
    connections.clear();
    // The listening socket is closed only after the connection threads have been joined.
    if (listenSocket >= 0)
        ::close(listenSocket);
    listenSocket = -1;
}

void RamDiskServer::serve(int socket)
{
    TCPTransport transport(socket, nullptr, "127.0.0.1", 0, false);
    ConnectionFlags flags;
    transport.setConnection(&flags);
    std::vector<uint8_t> sendBuffer;
    // bound belongs to this connection: control, bulk, clear-halt and abort requests get answers
    // only after this connection has asked to use the device.
    bool bound = false;
    for (;;) {
        MsgPtr request = transport.readMsg();
        if (!request)
            break;
        MsgPtr reply = answer(request.get(), transport, bound);
        // A null reply sends nothing; a failed read or a failed send ends the connection.
        if (reply && !transport.sendMsg(reply, sendBuffer))
            break;
    }
    flags.readerFinished = flags.writerFinished = true;
    transport.close();
}

MsgPtr RamDiskServer::answer(const MsgHeader* request, TCPTransport& transport, bool& bound)
{
    std::vector<uint8_t> sendBuffer;
    switch (request->type) {
    case MSG_CLIENT_HELLO: {
        // The hello is answered whatever the bound state, with fixed texts at fixed offsets of the
        // payload.
        MsgPtr hello = message(MSG_SERVER_HELLO, kHelloLength);
        uint8_t* p = msgPayload(hello.get());
        p[0] = 8;
        std::strcpy(reinterpret_cast<char*>(p + 1), "RAM disk server");
        std::strcpy(reinterpret_cast<char*>(p + 129), "RAMDISK1");
        std::memcpy(p + 168, kUuid, 16);
        p[184] = 6, p[185] = 1, p[186] = 0;
        std::strcpy(reinterpret_cast<char*>(p + 188), "ramdisk");
        std::strcpy(reinterpret_cast<char*>(p + 444), "lo");
        return hello;
    }
    case MSG_CLIENT_READY:
        return deviceInfo(false);
    case MSG_PING:
        return message(MSG_PING_REPLY, 0);
    case MSG_USE_DEVICE: {
        // A use or stop request for any other address gets no reply at all.
        if (request->deviceAddress != deviceAddress)
            return nullptr;
        bound = true;
        MsgPtr ack = bindAck();
        // The bind ack goes out on the transport first, and the in-use device announcement is then
        // returned as the reply, so the client sees them in that order.
        transport.sendMsg(ack, sendBuffer);
        return deviceInfo(true);
    }
    case MSG_STOP_USING_DEVICE: {
        if (request->deviceAddress != deviceAddress)
            return nullptr;
        bound = false;
        // The 4-byte unbind ack is sent before the device is announced as free again.
        MsgPtr ack = message(MSG_DEVICE_UNBIND_ACK, 4, request);
        transport.sendMsg(ack, sendBuffer);
        return deviceInfo(false);
    }
    case MSG_CTRL_TRANSFER:
        // A control request needs at least 16 payload bytes, because the setup packet sits at
        // offset 8. A bulk request needs at least 13: the endpoint is at 0, the length at 9 and
        // the data starts at 13. Shorter requests are dropped.
        return bound && request->payloadLength >= 16 ? control(request) : nullptr;
    case MSG_BULK_INT_TRANSFER:
        return bound && request->payloadLength >= 13 ? bulk(request) : nullptr;
    case MSG_CLEAR_HALT: {
        if (!bound || request->payloadLength < 4)
            return nullptr;
        std::lock_guard<std::mutex> lock(deviceLock);
        // Only clearing the bulk IN endpoint lifts the halt that command sets; any endpoint still
        // gets an ack.
        if (get32(msgPayload(request)) == kBulkIn)
            inHalted = false;
        return message(MSG_CLEAR_HALT_ACK, 4, request);
    }
    case MSG_ABORT_ENDPOINT:
        return bound ? message(MSG_ABORT_ENDPOINT_ACK, 4, request) : nullptr;
    default:
        return nullptr;
    }
}

MsgPtr RamDiskServer::deviceInfo(bool inUse) const
{
    MsgPtr info = message(MSG_DEVICE_INFO, kDeviceInfoLength);
    info->deviceAddress = deviceAddress;
    uint8_t* p = msgPayload(info.get());
    put16(p, 0x1209);
    put16(p + 2, 0x0001);
    std::strcpy(reinterpret_cast<char*>(p + 4), "Portvane Test");
    std::strcpy(reinterpret_cast<char*>(p + 68), "RAM Disk");
    put32(p + 132, deviceAddress);
    // The byte at 136 is 3 while the device is in use and 1 otherwise, and the UUID after it is
    // filled only while in use.
    p[136] = inUse ? 3 : 1;
    if (inUse)
        std::memcpy(p + 137, kUuid, 16);
    p[221] = 1, p[222] = 1, p[223] = 8, p[224] = 6, p[225] = 0x50;
    std::strcpy(reinterpret_cast<char*>(p + 306), "PVRAMDISK001");
    return info;
}

MsgPtr RamDiskServer::bindAck() const
{
    // The name sits at the fixed offset 5 + kDescriptorArea, past a descriptor area in which only
    // the device and configuration descriptors (18 + 32 bytes) are filled.
    MsgPtr ack = message(MSG_DEVICE_BIND_ACK, 5 + kDescriptorArea + sizeof kName);
    ack->deviceAddress = deviceAddress;
    uint8_t* p = msgPayload(ack.get());
    put32(p, 1);
    p[4] = 2; // high speed
    std::memcpy(p + 5, kDeviceDescriptor, sizeof kDeviceDescriptor);
    std::memcpy(p + 5 + sizeof kDeviceDescriptor, kConfiguration, sizeof kConfiguration);
    std::memcpy(p + 5 + kDescriptorArea, kName, sizeof kName);
    return ack;
}

MsgPtr RamDiskServer::control(const MsgHeader* request)
{
    // The setup packet follows 8 leading payload bytes and uses the standard USB layout:
    // bmRequestType, bRequest, a little-endian wValue at offset 2 and wLength at offset 6.
    const uint8_t* setup = msgPayload(request) + 8;
    const uint8_t type = setup[0], req = setup[1];
    const uint16_t value = uint16_t(setup[2] | setup[3] << 8), length = uint16_t(setup[6] | setup[7] << 8);
    std::vector<uint8_t> data;
    bool ok = true;
    if (type == 0x80 && req == 6) {
        // For GET_DESCRIPTOR, the high byte of wValue picks the descriptor type and, for strings,
        // the low byte picks the index; an unknown type or index fails.
        switch (value >> 8) {
        case 1: data.assign(kDeviceDescriptor, kDeviceDescriptor + sizeof kDeviceDescriptor); break;
        case 2: data.assign(kConfiguration, kConfiguration + sizeof kConfiguration); break;
        case 6: data.assign(kQualifier, kQualifier + sizeof kQualifier); break;
        case 3:
            switch (value & 0xFF) {
            case 0: data = {4, 3, 0x09, 0x04}; break;
            case 1: data = stringDescriptor("Portvane Test"); break;
            case 2: data = stringDescriptor("RAM Disk"); break;
            case 3: data = stringDescriptor("PVRAMDISK001"); break;
            default: ok = false;
            }
            break;
        default: ok = false;
        }
    } else if (type == 0x80 && req == 0) {
        data = {1, 0};
    } else if (type == 0xA1 && req == 0xFE) {
        // Get Max LUN is answered with 0, that is, a single logical unit.
        data = {0};
    } else if (type == 0x21 && req == 0xFF) {
        // After a Bulk-Only reset, the next bulk OUT is read as a new command block; an IN halt is
        // left as it is.
        std::lock_guard<std::mutex> lock(deviceLock);
        phase = Phase::Command;
    } else if (!(type == 0x00 && (req == 9 || req == 1 || req == 3)) && !(type == 0x01 && req == 11) &&
               !(type == 0x02 && (req == 1 || req == 3))) {
        ok = false;
    }
    // Data never exceeds wLength: a 9-byte request for the configuration descriptor gets only the
    // first 9 of its 32 bytes.
    if (data.size() > length)
        data.resize(length);
    MsgPtr ack = message(MSG_CTRL_TRANSFER_ACK, uint32_t(16 + data.size()), request);
    uint8_t* p = msgPayload(ack.get());
    std::memcpy(p, setup, 8);
    // The reply echoes the setup packet, then gives the status and the data length, with the data
    // itself from offset 16.
    put32(p + 8, ok ? 0 : uint32_t(-kEpipe));
    put32(p + 12, uint32_t(data.size()));
    if (!data.empty())
        std::memcpy(p + 16, data.data(), data.size());
    return ack;
}

MsgPtr RamDiskServer::bulk(const MsgHeader* request)
{
    const uint8_t* payload = msgPayload(request);
    const uint32_t endpoint = get32(payload);
    const uint32_t length = get32(payload + 9);
    std::lock_guard<std::mutex> lock(deviceLock);
    // Bit 0x80 of the endpoint marks an IN transfer; everything else is host-to-device.
    if (!(endpoint & 0x80)) {
        // carried is capped by the bytes actually present after the 13-byte header, so a stated
        // length larger than the payload reads nothing beyond it.
        const uint32_t carried = std::min(length, request->payloadLength - 13);
        const uint8_t* data = payload + 13;
        if (phase == Phase::Command)
            command(data, carried);
        else if (phase == Phase::DataOut) {
            // A WRITE(10) of 8 blocks expects 4096 bytes: a single 4096-byte OUT copies all of
            // them and moves to Status. Bytes beyond writeLength, or those of a write that was not
            // allowed, are counted but not stored.
            const uint32_t take = std::min(carried, expected - moved);
            if (writeAllowed && moved < writeLength)
                std::memcpy(disk.data() + writeOffset + moved, data, std::min(take, writeLength - moved));
            moved += take;
            if (moved >= expected)
                phase = Phase::Status;
        }
        MsgPtr ack = message(MSG_BULK_INT_TRANSFER_ACK, 4, request);
        // The ack reports carried as taken even in phases where the OUT data is ignored.
        put32(msgPayload(ack.get()), carried);
        return ack;
    }
    // After a bad command block, or an IN command with no data, every IN read stalls until a
    // clear-halt on the bulk IN endpoint.
    if (inHalted) {
        MsgPtr ack = message(MSG_BULK_INT_TRANSFER_ACK, 4, request);
        put32(msgPayload(ack.get()), uint32_t(-kEpipe));
        return ack;
    }
    if (phase == Phase::DataIn) {
        // Each IN read takes at most its requested length: a READ(10) of 8 blocks finishes in one
        // read of 4096 bytes, or in eight reads of 512.
        const uint32_t count = std::min(length, dataInLength - moved);
        MsgPtr ack = message(MSG_BULK_INT_TRANSFER_ACK, 4 + count, request);
        put32(msgPayload(ack.get()), count);
        std::memcpy(msgPayload(ack.get()) + 4, dataIn + moved, count);
        moved += count;
        if (moved >= dataInLength)
            phase = Phase::Status;
        return ack;
    }
    if (phase == Phase::Status) {
        // The 13-byte status reply carries the command's tag, the residue and the status; a
        // command that expected 4096 bytes but got 2048 reports a residue of 2048. The next OUT is
        // a command again.
        MsgPtr ack = message(MSG_BULK_INT_TRANSFER_ACK, 4 + 13, request);
        uint8_t* p = msgPayload(ack.get());
        put32(p, 13);
        put32(p + 4, kCswSignature);
        put32(p + 8, tag);
        put32(p + 12, expected > moved ? expected - moved : 0);
        p[16] = status;
        phase = Phase::Command;
        return ack;
    }
    // An IN read in the Command or DataOut phase stalls without setting the halt.
    MsgPtr ack = message(MSG_BULK_INT_TRANSFER_ACK, 4, request);
    put32(msgPayload(ack.get()), uint32_t(-kEpipe));
    return ack;
}

void RamDiskServer::command(const uint8_t* cbw, uint32_t length)
{
    // A command block wrapper must be exactly 31 bytes, carry the signature and give a command
    // length of 1 to 16; otherwise the IN endpoint halts and the phase stays as it was.
    if (length != 31 || get32(cbw) != kCbwSignature || cbw[14] < 1 || cbw[14] > 16) {
        inHalted = true;
        return;
    }
    // Each new command resets the counters, status and write permission before scsi sets them for
    // this command.
    tag = get32(cbw + 4);
    expected = get32(cbw + 8);
    moved = 0;
    status = 0;
    dataInLength = 0;
    writeAllowed = false;
    const bool toHost = cbw[12] & 0x80;
    scsi(cbw + 15, expected, toHost);
    // The phase follows the host's expected length and direction, not what scsi prepared: a
    // READ(10) sent host-to-device goes to DataOut, and its data is swallowed.
    if (expected == 0)
        phase = Phase::Status;
    else if (!toHost)
        phase = Phase::DataOut;
    else if (dataInLength == 0) {
        inHalted = true;
        phase = Phase::Status;
    } else
        phase = Phase::DataIn;
}

void RamDiskServer::scsi(const uint8_t* cb, uint32_t length, bool toHost)
{
    // Prepared answers are cut to the length the host expects; reply owns the bytes, so dataIn
    // stays valid until the next command replaces them.
    auto answer = [&](std::vector<uint8_t> bytes) {
        reply = std::move(bytes);
        dataIn = reply.data();
        dataInLength = std::min<uint32_t>(uint32_t(reply.size()), length);
    };
    // A failure sets status 1 and keeps the sense for the next REQUEST SENSE, which reports it
    // once and then clears it.
    auto fail = [&](uint8_t key, uint8_t code) {
        status = 1;
        senseKey = key;
        senseCode = code;
    };
    const uint64_t blocks = disk.size() / kBlock;
    switch (cb[0]) {
    case 0x00:
        break;
    case 0x03:
        answer({0x70, 0, senseKey, 0, 0, 0, 0, 10, 0, 0, 0, 0, senseCode, 0, 0, 0, 0, 0});
        senseKey = senseCode = 0;
        break;
    case 0x12: {
        std::vector<uint8_t> inquiry{0, 0x80, 6, 2, 31, 0, 0, 0};
        const char ids[] = "PortvaneRAM Disk        1.00";
        inquiry.insert(inquiry.end(), ids, ids + 28);
        answer(inquiry);
        break;
    }
    case 0x1A:
        answer({3, 0, 0, 0});
        break;
    case 0x25: {
        std::vector<uint8_t> capacity(8);
        // The last block number and the 512-byte block size are both returned big-endian: a 1 MiB
        // disk has 2048 blocks and reports 2047.
        putBe32(capacity.data(), uint32_t(blocks - 1));
        putBe32(capacity.data() + 4, kBlock);
        answer(capacity);
        break;
    }
    case 0x28:
    case 0x2A: {
        // The big-endian block address is read from byte 2 and the block count from bytes 7 and 8.
        // A range past the end fails, so with 2048 blocks a transfer of 8 blocks from block 2044
        // is refused.
        const uint64_t lba = getBe32(cb + 2);
        const uint32_t count = uint32_t(cb[7] << 8 | cb[8]);
        if (lba + count > blocks) {
            fail(5, 0x21);
            break;
        }
        if (cb[0] == 0x28 && toHost) {
            // Reads point straight into the disk image instead of copying, with the length capped
            // at what the host expects.
            dataIn = disk.data() + lba * kBlock;
            dataInLength = std::min(count * kBlock, length);
        } else if (cb[0] == 0x2A && !toHost) {
            // Storing is enabled only by a write sent host-to-device, and writeLength is capped by
            // both the block count and the expected length.
            writeAllowed = true;
            writeOffset = lba * kBlock;
            writeLength = std::min(count * kBlock, length);
        }
        break;
    }
    default:
        // Any other opcode fails; when data is expected to the host, command then halts IN, since
        // no data was prepared.
        fail(5, 0x20);
    }
}
