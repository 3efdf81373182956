// Fuzz target for a server's conversation with the real Linux client driver, in the order a
// server and the kernel drive it. The driver runs with all its threads (accept, transmit, one
// receive thread per device) over the in-process stand-in for vhci_hcd, which takes each
// device's socket during the attach write as the kernel does (tests/unit/FakeKernel.h). This
// harness plays the kernel on those sockets and the server behind one connection: the server's
// messages go through the real protocol handler (tests/unit/ProtocolHandlerFixture.h), and what
// the driver sends to a server reaches the harness instead of a connection
// (ClientDriver::sendToConnection).
//
// The input: one byte of facts (bit 0: the server passes USB Attached SCSI through; bit 1: a
// server before 3.8, which takes isochronous requests unpacked; bit 2: the driver traces every
// message), then steps, each a step byte and its arguments:
//   0 use        the client asks the server for a device (the use request goes out)
//   1 bind       the server's bind acknowledgement: status, speed, descriptors, whole or cut,
//                with the kernel refusing the first port or dropping the device at once
//   2 unbind     the server's unbind acknowledgement
//   3 announce   a device announcement, of a mass-storage device or not
//   4 submit     the kernel submits a request on one of its devices: control (SET_ADDRESS,
//                CLEAR_FEATURE, SET_CONFIGURATION, GET_DESCRIPTOR or any setup), bulk,
//                interrupt or isochronous, IN or OUT, or a header the driver must refuse
//   5 unlink     the kernel cancels a request it still waits for, or one it does not
//   6 reply      the server answers a request it was sent: of the right kind or not, for the
//                right device and request or not, with lengths that hold or lie
//   7 message    any message from the server, type, address and payload from the input
//   8 drop       the kernel drops one of its devices
// The harness supplies the order: a reply answers a request the driver really sent, an unlink
// names a request the kernel really made, and after every step the harness waits until the
// driver has done what the step set off (through the transmit queue: a barrier device's
// transfer queued behind it; on a device's receive thread: that device's answer) before the
// next step.
//
// What the kernel gets is read as the kernel reads it, from its own record of each request,
// and checked: every RET_SUBMIT answers a request still waiting, once, with no more than was
// asked, IN data only for an IN request, and packet descriptors that echo the kernel's and add
// up; every RET_UNLINK answers an unlink of a request still waiting, and each such unlink gets
// one. A request reaches only the server of the device it was read for, with the kernel's OUT
// data. At the end of each run the connection closes: every device of the run must be detached
// and its receive thread ended, no request may be left waiting in the driver, and only the
// barrier device may keep a port.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FuzzApplication.h"
#include "app/EventIds.h"
#include "app/WorkerLogRelay.h"
#include "app/payloads/ConnectionEvent.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "driver/LinuxClientDriver.h"
#include "driver/TransferMessages.h"
#include "unit/DriverBytes.h"
#include "unit/FakeKernel.h"
#include "unit/ProtocolHandlerFixture.h"

namespace {

using driverbytes::Bytes;
using driverbytes::be32;
using driverbytes::le32;
using driverbytes::readBe32;

constexpr uint16_t kConnection = 7;
// The barrier device's own connection, which never closes.
constexpr uint16_t kBarrierConnection = 0xfffe;
constexpr uint32_t kBarrierAddress = 1;
constexpr int kMaxSteps = 64;
// A driver that has not done what a step set off in this time hangs: a finding.
constexpr auto kHangLimit = std::chrono::seconds(30);
constexpr uint32_t kMaxOutLength = 16384;
constexpr size_t kMaxServerRequests = 64;
// The kernel's numbers, from the USB/IP wire format rather than the driver's own constants.
constexpr uint32_t kCmdSubmit = 1, kCmdUnlink = 2, kRetSubmit = 3, kRetUnlink = 4;
constexpr int32_t kEconnreset = -104;

[[noreturn]] void finding(const char* what)
{
    std::fprintf(stderr, "server_conversation: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what)
{
    if (!condition)
        finding(what);
}

// The input, read front to back; past its end every read is 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data(data), size(size) {}
    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t u32() { return u16() | uint32_t{u16()} << 16; }
    Bytes bytes(size_t count)
    {
        count = std::min(count, size - std::min(at, size));
        Bytes out(data + at, data + at + count);
        at += count;
        return out;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// Readable whenever the driver did something the harness may wait for: a message to a server,
// an attach or detach write, the end of a receive thread.
int wakeFd()
{
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void wake()
{
    const uint64_t one = 1;
    if (::write(wakeFd(), &one, sizeof one) < 0) {
        // The counter cannot overflow here.
    }
}

class NotifyingVhci : public FakeVhci {
public:
    using FakeVhci::FakeVhci;
    bool attach(int port, int socket, uint32_t devid, uint32_t speed) override
    {
        const bool attached = FakeVhci::attach(port, socket, devid, speed);
        wake();
        return attached;
    }
    bool detach(int port) override
    {
        const bool detached = FakeVhci::detach(port);
        wake();
        return detached;
    }
};

// The real driver with this harness as every server: what the routing hands to a connection
// lands here, and the receive threads are counted.
class ConversationDriver : public LinuxClientDriver {
public:
    using LinuxClientDriver::LinuxClientDriver;

    struct Sent {
        MsgPtr message;
        uint16_t connectionId;
    };
    std::vector<Sent> takeSent()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Sent> out;
        out.swap(sent);
        return out;
    }
    int runningReceivers() const { return running.load(); }
    // Whether anything was queued for the transmit thread since the last call.
    bool takeQueued() { return queued.exchange(false); }

    void driverTxPut(MsgPtr message, uint16_t connectionId) override
    {
        queued = true;
        LinuxClientDriver::driverTxPut(std::move(message), connectionId);
    }
    std::atomic<bool> packedIso{true};

protected:
    bool serverVersion(uint16_t, ServerVersion& version) override
    {
        version.major = packedIso ? 6 : 3;
        version.minor = packedIso ? 1 : 7;
        return true;
    }
    bool sendToConnection(MsgPtr message, uint16_t connectionId, Abandon abandon) override
    {
        // As the connection manager does: nothing more once the device is gone.
        if (abandon.load())
            return false;
        {
            std::lock_guard<std::mutex> guard(lock);
            sent.push_back({std::move(message), connectionId});
        }
        wake();
        return true;
    }
    std::thread makeThread(std::function<void()> body) override
    {
        ++running;
        return LinuxClientDriver::makeThread([this, body] {
            body();
            --running;
            wake();
        });
    }

private:
    std::mutex lock;
    std::vector<Sent> sent;
    std::atomic<int> running{0};
    std::atomic<bool> queued{false};
};

// A request as the kernel made it.
struct KernelRequest {
    bool in = false;
    uint32_t length = 0;
    uint32_t packets = 0;
    Bytes isoDescriptors;
};

// One device as the kernel sees it.
struct Device {
    KernelDevice* kernel = nullptr;  // the stand-in's, which owns it
    uint32_t address = 0;            // at its server
    bool ended = false;
    Bytes received;                  // the start of an answer not yet whole
    std::map<uint32_t, KernelRequest> waiting;
    std::map<uint32_t, uint32_t> unlinks;  // unlink seqnum -> the request it cancels
};

// A request as the server got it.
struct ServerRequest {
    uint8_t type = 0;
    uint32_t address = 0;
    uint64_t requestId = 0;
    Bytes payload;
    KernelRequest kernel;
};

uint8_t outByte(uint32_t seqnum, size_t i)
{
    return static_cast<uint8_t>(seqnum * 31 + i * 7);
}

Bytes patterned(size_t count, uint8_t seed)
{
    Bytes out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(seed + i);
    return out;
}

const Bytes& defaultConfigurations()
{
    // Configuration 1 with bulk (0x82, 0x02), interrupt (0x81) and isochronous (0x83, 0x03)
    // endpoints, configuration 2 with one bulk endpoint (0x84).
    static const Bytes configurations = driverbytes::hex(
        "09 02 3c 00 01 01 00 80 32  09 04 00 00 05 ff 00 00 00"
        "07 05 82 02 00 02 01  07 05 02 02 00 02 01  07 05 81 03 08 00 01"
        "07 05 83 01 c0 00 01  07 05 03 01 c0 00 01"
        "09 02 19 00 01 02 00 80 32  09 04 00 00 01 ff 00 00 00  07 05 84 02 00 02 01");
    return configurations;
}

// status | speed | descriptor area (a device descriptor, then the configurations) | name,
// terminated, of which the last cut bytes are missing.
MsgPtr bindAck(uint32_t address, int32_t status, uint8_t speed, const Bytes& configurations, size_t cut = 0)
{
    static const Bytes device = driverbytes::hex("12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 03 02");
    static const char name[] = "Fuzz";
    MsgPtr message = allocMessage(MSG_DEVICE_BIND_ACK, static_cast<uint32_t>(kBindAckNameOffset + sizeof name - cut));
    message->deviceAddress = address;
    uint8_t* p = msgPayload(message.get());
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(static_cast<uint32_t>(status) >> (8 * i));
    p[4] = speed;
    std::copy(device.begin(), device.end(), p + 5);
    std::copy_n(configurations.begin(), std::min(configurations.size(), kDescriptorAreaSize - device.size()),
                p + 5 + device.size());
    std::copy(name, name + sizeof name - cut, p + kBindAckNameOffset);
    return message;
}

uint8_t rightReplyType(uint8_t requestType)
{
    switch (requestType) {
    case MSG_CTRL_TRANSFER:
        return MSG_CTRL_TRANSFER_ACK;
    case MSG_CLEAR_HALT:
        return MSG_CLEAR_HALT_ACK;
    case MSG_ABORT_ENDPOINT:
        return MSG_ABORT_ENDPOINT_ACK;
    case MSG_ISO_TRANSFER:
        return MSG_ISO_TRANSFER_ACK;
    case MSG_ISO_TRANSFER_COMPACT:
        return MSG_ISO_TRANSFER_COMPACT_ACK;
    default:
        return MSG_BULK_INT_TRANSFER_ACK;
    }
}

uint32_t le32At(const Bytes& b, size_t offset)
{
    if (offset + 4 > b.size())
        return 0;
    return b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 | uint32_t{b[offset + 3]} << 24;
}

int32_t pickStatus(uint8_t selector, Input& in)
{
    switch (selector & 3) {
    case 0:
        return 0;
    case 1:
        return -32;  // EPIPE: a stall
    case 2:
        return -71;
    default:
        return static_cast<int32_t>(in.u32());
    }
}

// A length against what was asked: all of it, part of it, more, or anything.
uint32_t pickLength(uint8_t selector, uint32_t asked, Input& in)
{
    switch (selector & 3) {
    case 0:
        return asked;
    case 1:
        return asked == 0 ? 0 : in.u16() % (asked + 1);
    case 2:
        return asked + 1 + in.byte();
    default:
        return in.u32();
    }
}

class Conversation {
public:
    static Conversation& get()
    {
        static Conversation* conversation = new Conversation;
        return *conversation;
    }

    void run(Input& in)
    {
        begin(in.byte());
        for (int step = 0; step < kMaxSteps && !in.empty(); ++step) {
            switch (in.byte() % 9) {
            case 0:
                use(in);
                break;
            case 1:
                bind(in);
                break;
            case 2:
                unbind(in);
                break;
            case 3:
                announce(in);
                break;
            case 4:
                submit(in);
                break;
            case 5:
                unlink(in);
                break;
            case 6:
                reply(in);
                break;
            case 7:
                anyMessage(in);
                break;
            default:
                drop(in);
                break;
            }
            dispatchPending();
            awaitQueue();
            settle();
        }
        end();
    }

private:
    Conversation()
    {
        initialiseFuzzApplication();
        WorkerLogRelay::enable();
        // Every attach and detach rewrites the controller's status file: in memory where there is
        // a file system in memory.
        char inMemory[] = "/dev/shm/vhci-fuzz-XXXXXX";
        char onDisk[] = "/tmp/vhci-fuzz-XXXXXX";
        const char* root = ::mkdtemp(inMemory) ? inMemory : ::mkdtemp(onDisk);
        check(root != nullptr, "no temporary directory for the controller's status");
        kernel = std::make_shared<FakeVhci::Shared>(root);
        std::atexit([] { std::filesystem::remove_all(get().kernel->root); });
        driver = new ConversationDriver(&application, nullptr, &trace, std::make_unique<NotifyingVhci>(kernel));
        check(driver->start(), "the driver did not start: its local socket name is taken (run in a network "
                               "namespace of its own, tests/run_isolated.sh)");
        driver->takeServerMessage(bindAck(kBarrierAddress, 1, 2, defaultConfigurations()), kBarrierConnection,
                                  ClientDriver::kNeverAbandoned);
        pump([&] { return kernel->device(0) != nullptr; }, "the barrier device was not attached");
        barrier.kernel = kernel->device(0);
        barrier.address = kBarrierAddress;
        armBarrier();
    }

    // A run ------------------------------------------------------------------------------------

    void begin(uint8_t facts)
    {
        ServerHello hello = ProtocolHandlerFixture::defaultHello();
        hello.uaspSupported = facts & 1;
        const bool packed = !(facts & 2);
        hello.major = packed ? 6 : 3;
        hello.minor = packed ? 1 : 7;
        driver->packedIso = packed;
        trace = facts & 4;
        session = std::make_unique<ProtocolHandlerFixture>(kConnection, hello);
        session->useDriver(driver);
        kernel->hsSeqnum = 0;
        kernel->ssSeqnum = 0;
    }

    void end()
    {
        // The connection closes: the driver detaches whatever the run left attached.
        ConnectionEvent closed;
        closed.connectionId = kConnection;
        closed.state = 8;
        postEvent(EVT_CONNECTION_STATE, closed);
        dispatchPending();
        awaitQueue();
        pump(
            [&] {
                for (auto& device : devices)
                    if (!device->ended)
                        return false;
                return driver->runningReceivers() == 1;
            },
            "a device of the closed connection stayed attached, or its receive thread did not end");
        pump([&] { return barrierSeqnum == barrierWaiting; }, "the barrier device's request did not reach its server");
        check(driver->pendingRequestCount() == 1, "requests of detached devices are still waiting in the driver");
        check(driver->attachedDeviceCount() == 1, "a device of the closed connection still counts as attached");
        {
            std::lock_guard<std::mutex> guard(kernel->lock);
            check(kernel->busy.size() == 1, "a port of the closed connection is still taken");
            kernel->devices.resize(1);
        }
        dispatchPending();
        session.reset();
        devices.clear();
        serverRequests.clear();
        while (WorkerLogRelay::instance().deliver(std::chrono::milliseconds(10))) {
        }
        wxLog::FlushActive();
    }

    // Steps ------------------------------------------------------------------------------------

    static uint32_t pickAddress(Input& in) { return 1 + in.byte() % 3; }

    Device* pickDevice(Input& in)
    {
        std::vector<Device*> live;
        for (auto& device : devices)
            if (!device->ended)
                live.push_back(device.get());
        const uint8_t choice = in.byte();
        return live.empty() ? nullptr : live[choice % live.size()];
    }

    void use(Input& in)
    {
        postEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(pickAddress(in), kConnection));
    }

    void bind(Input& in)
    {
        static const int32_t statuses[] = {1, 1, 1, 1, -6, -1, -7, 0};
        const uint32_t address = pickAddress(in);
        const uint8_t b = in.byte();
        const uint8_t flags = in.byte();
        const Bytes configurations = (flags & 4) ? in.bytes(in.byte() * 2u) : defaultConfigurations();
        // Cut before the name's end: too short for its descriptors and name.
        const size_t cut = (flags & 8) ? 1 + in.byte() % 8 : 0;
        MsgPtr message = bindAck(address, statuses[b & 7], (b >> 3) & 3, configurations, cut);
        {
            std::lock_guard<std::mutex> guard(kernel->lock);
            kernel->dropOnAttach = flags & 2;
            if (flags & 1)
                kernel->refusePorts = {firstFreePortLocked((b >> 3 & 3) == 3)};
        }
        deliver(std::move(message));
        std::lock_guard<std::mutex> guard(kernel->lock);
        kernel->dropOnAttach = false;
        kernel->refusePorts.clear();
    }

    void unbind(Input& in)
    {
        static const int32_t statuses[] = {0, 1, -1, 2};
        const uint32_t address = pickAddress(in);
        Bytes payload;
        le32(payload, static_cast<uint32_t>(statuses[in.byte() & 3]));
        deliver(driverbytes::message(MSG_DEVICE_UNBIND_ACK, payload, address));
    }

    void announce(Input& in)
    {
        const uint32_t address = pickAddress(in);
        const uint8_t b = in.byte();
        Bytes payload(226, 0);
        payload[0] = 0x34, payload[1] = 0x12;
        payload[132] = static_cast<uint8_t>(address);
        payload[136] = b & 3;
        payload[221] = (b & 4) ? 2 : 1;
        payload[222] = 1;
        payload[223] = (b & 8) ? 3 : 8;
        payload[224] = 6;
        payload[225] = 0x50;
        deliver(driverbytes::message(MSG_DEVICE_INFO, payload));
    }

    void submit(Input& in)
    {
        Device* device = pickDevice(in);
        if (!device)
            return;
        const uint8_t b = in.byte();
        uint32_t ep = 0;
        bool isIn = false;
        bool isochronous = false;
        uint8_t setup[8] = {};
        uint32_t length = 0;
        switch (b % 8) {
        case 0:
            controlSetup(in, setup, isIn, length);
            break;
        case 1:
            ep = 2, isIn = true;
            break;
        case 2:
            ep = 2;
            break;
        case 3:
            ep = 1, isIn = true;
            break;
        case 4:
            ep = 3, isIn = true, isochronous = true;
            break;
        case 5:
            ep = 3, isochronous = true;
            break;
        case 6:
            ep = 4, isIn = true;
            break;
        default: {
            const uint8_t raw = in.byte();
            ep = raw & 15, isIn = raw & 0x80;
            break;
        }
        }
        const uint32_t flags = in.byte() & 0x0f;
        if (ep != 0)
            length = isIn ? in.u16() : in.u16() % (kMaxOutLength + 1);
        Bytes descriptors;
        uint32_t packets = 0;
        if (isochronous || (b & 0x40)) {
            packets = in.byte() % 33;
            uint32_t offset = 0;
            for (uint32_t i = 0; i < packets; ++i) {
                const uint32_t packetLength = in.byte() * 2u;
                be32(descriptors, offset);
                be32(descriptors, packetLength);
                be32(descriptors, 0);
                be32(descriptors, 0);
                offset += packetLength;
            }
            if (!(b & 0x20))
                length = offset;
        }
        const uint32_t seqnum = nextSeqnum(*device);
        // A header the driver must refuse (a negative length, too many packets): it closes the
        // device's socket.
        const bool refused = (b & 0xf0) == 0xf0;
        const uint32_t lengthWord = refused && (b & 0x08) ? 0xffffffffu : length;
        const uint32_t packetsWord = refused && !(b & 0x08) ? 5000 : packets;
        Bytes request;
        for (uint32_t word : {kCmdSubmit, seqnum, uint32_t{device->kernel->devid}, isIn ? 1u : 0u, ep, flags,
                              lengthWord, 0u, packetsWord, 0u})
            be32(request, word);
        request.insert(request.end(), setup, setup + 8);
        if (!refused) {
            if (!isIn)
                for (uint32_t i = 0; i < length; ++i)
                    request.push_back(outByte(seqnum, i));
            request.insert(request.end(), descriptors.begin(), descriptors.end());
            device->waiting[seqnum] = {isIn, length, packets, descriptors};
        }
        device->kernel->sendAll(request);
        awaited = {device, seqnum};
        forwarded = false;
        pump([&] { return device->ended || (!refused && (forwarded || !device->waiting.count(seqnum))); },
             refused ? "a refused submit left the device's socket open"
                     : "a submit got neither an answer nor a message to its server");
        awaited = {};
    }

    void controlSetup(Input& in, uint8_t setup[8], bool& isIn, uint32_t& length)
    {
        switch (in.byte() % 6) {
        case 0:  // SET_ADDRESS, which the host controller answers itself
            setup[1] = 5, setup[2] = in.byte();
            return;
        case 1:  // CLEAR_FEATURE(ENDPOINT_HALT)
            setup[0] = 2, setup[1] = 1, setup[4] = in.byte();
            return;
        case 2:  // SET_CONFIGURATION
            setup[1] = 9, setup[2] = in.byte() % 3;
            return;
        case 3:  // GET_DESCRIPTOR(CONFIGURATION)
            length = in.u16() % 1024;
            setup[0] = 0x80, setup[1] = 6, setup[3] = 2;
            break;
        case 4:  // GET_DESCRIPTOR(DEVICE)
            length = 18;
            setup[0] = 0x80, setup[1] = 6, setup[3] = 1;
            break;
        default: {
            const Bytes raw = in.bytes(8);
            std::copy(raw.begin(), raw.end(), setup);
            length = setup[6] | setup[7] << 8;
            if (!(setup[0] & 0x80))
                length = std::min(length, kMaxOutLength);
            break;
        }
        }
        isIn = setup[0] & 0x80;
        setup[6] = static_cast<uint8_t>(length), setup[7] = static_cast<uint8_t>(length >> 8);
    }

    void unlink(Input& in)
    {
        Device* device = pickDevice(in);
        if (!device)
            return;
        const uint8_t b = in.byte();
        uint32_t victim = in.byte();
        if (!(b & 1) && !device->waiting.empty()) {
            auto it = device->waiting.begin();
            std::advance(it, victim % device->waiting.size());
            victim = it->first;
        }
        const uint32_t seqnum = nextSeqnum(*device);
        if (device->waiting.count(victim))
            device->unlinks[seqnum] = victim;
        Bytes request;
        for (uint32_t word : {kCmdUnlink, seqnum, uint32_t{device->kernel->devid}, 0u, 0u, victim, 0u, 0u, 0u, 0u})
            be32(request, word);
        request.resize(request.size() + 8, 0);
        device->kernel->sendAll(request);
        // The unlink's answer comes before that of a SET_ADDRESS sent after it.
        uint8_t setAddress[8] = {0, 5, 9, 0, 0, 0, 0, 0};
        const uint32_t next = nextSeqnum(*device);
        Bytes barrierRequest;
        for (uint32_t word : {kCmdSubmit, next, uint32_t{device->kernel->devid}, 0u, 0u, 0u, 0u, 0u, 0u, 0u})
            be32(barrierRequest, word);
        barrierRequest.insert(barrierRequest.end(), setAddress, setAddress + 8);
        device->waiting[next] = {};
        device->kernel->sendAll(barrierRequest);
        pump([&] { return !device->waiting.count(next) || device->ended; }, "a SET_ADDRESS got no answer");
        check(device->ended || device->unlinks.empty(), "an unlink of a waiting request got no answer");
    }

    void reply(Input& in)
    {
        if (serverRequests.empty())
            return;
        const ServerRequest& request = recentRequest(in.byte());
        static const uint8_t anyReply[] = {MSG_CTRL_TRANSFER_ACK,  MSG_BULK_INT_TRANSFER_ACK, MSG_CLEAR_HALT_ACK,
                                           MSG_DRIVER_REPLY_29,    MSG_ABORT_ENDPOINT_ACK,    MSG_ISO_TRANSFER_ACK,
                                           MSG_ISO_TRANSFER_COMPACT_ACK};
        const uint8_t b = in.byte();
        const uint8_t type = (b & 7) < 5 ? rightReplyType(request.type) : anyReply[in.byte() % 7];
        uint32_t address = request.address;
        uint64_t requestId = request.requestId;
        if (((b >> 3) & 3) == 2)
            requestId |= uint64_t{1} << 32;
        else if (((b >> 3) & 3) == 3)
            address += 1;
        deliver(driverbytes::message(type, replyPayload(request, type, in), address, requestId));
    }

    // 0 the latest request, 1 the one before, and so on round.
    const ServerRequest& recentRequest(uint8_t back)
    {
        return serverRequests[serverRequests.size() - 1 - back % serverRequests.size()];
    }

    Bytes replyPayload(const ServerRequest& request, uint8_t type, Input& in)
    {
        const uint8_t mode = in.byte();
        auto data = [&](size_t count) {
            return (mode & 0x80) ? in.bytes(count) : patterned(count, static_cast<uint8_t>(request.requestId));
        };
        auto carried = [&](uint32_t actual) {
            const uint32_t most = std::min<uint32_t>(actual, 0x11000);
            return (mode & 0x10) ? in.u16() % (most + 1) : most;
        };
        Bytes p;
        switch (type) {
        case MSG_CTRL_TRANSFER_ACK: {
            if (request.type == MSG_CTRL_TRANSFER && request.payload.size() >= 16)
                p.assign(request.payload.begin() + 8, request.payload.begin() + 16);
            else
                p.resize(8, 0);
            le32(p, static_cast<uint32_t>(pickStatus(mode, in)));
            const uint32_t actual = pickLength(mode >> 2, request.kernel.length, in);
            le32(p, actual);
            const Bytes d = data(carried(actual));
            p.insert(p.end(), d.begin(), d.end());
            break;
        }
        case MSG_BULK_INT_TRANSFER_ACK: {
            const bool failed = (mode & 3) == 3;
            const uint32_t result = failed ? static_cast<uint32_t>(pickStatus(mode >> 2, in))
                                           : pickLength(mode >> 2, request.kernel.length, in);
            le32(p, result);
            const Bytes d = data(failed ? 0 : carried(result));
            p.insert(p.end(), d.begin(), d.end());
            break;
        }
        case MSG_ISO_TRANSFER_ACK:
        case MSG_ISO_TRANSFER_COMPACT_ACK:
            return isoReplyPayload(request, type, mode, in);
        case MSG_CLEAR_HALT_ACK:
        case MSG_DRIVER_REPLY_29:
        case MSG_ABORT_ENDPOINT_ACK:
            le32(p, static_cast<uint32_t>(pickStatus(mode, in)));
            break;
        default:
            p = in.bytes(in.byte());
            break;
        }
        return p;
    }

    // result | error count | start frame | k x {packet length, actual, status} | data, where the
    // full reply has each packet's slot and the packed one the received bytes back to back.
    Bytes isoReplyPayload(const ServerRequest& request, uint8_t type, uint8_t mode, Input& in)
    {
        const bool isoRequest = request.type == MSG_ISO_TRANSFER || request.type == MSG_ISO_TRANSFER_COMPACT;
        uint32_t packets = isoRequest ? le32At(request.payload, 13) : 0;
        if ((mode & 0x20) || packets > 64)
            packets = in.byte() % 40;
        Bytes entries;
        uint64_t slots = 0;
        uint64_t received = 0;
        for (uint32_t i = 0; i < packets; ++i) {
            uint32_t packetLength = isoRequest ? le32At(request.payload, 17 + 12 * i) : 0;
            if (mode & 0x40)
                packetLength = in.u16() % 2048;
            const uint32_t actual = std::min<uint32_t>(pickLength(in.byte(), packetLength, in), 0x10000);
            le32(entries, packetLength);
            le32(entries, actual);
            le32(entries, (in.byte() & 1) ? static_cast<uint32_t>(-18) : 0);
            slots += packetLength;
            received += actual;
        }
        Bytes p;
        uint64_t dataLength = type == MSG_ISO_TRANSFER_COMPACT_ACK ? received : std::min<uint64_t>(slots, 0x40000);
        if (mode & 0x10)
            dataLength = in.u16();
        le32(p, type == MSG_ISO_TRANSFER_COMPACT_ACK ? static_cast<uint32_t>(dataLength)
                                                     : ((mode & 3) == 3 ? static_cast<uint32_t>(-71) : 0));
        le32(p, in.byte());
        le32(p, in.u16());
        p.insert(p.end(), entries.begin(), entries.end());
        const Bytes d = (mode & 0x80) ? in.bytes(dataLength) : patterned(dataLength, static_cast<uint8_t>(mode));
        p.insert(p.end(), d.begin(), d.end());
        return p;
    }

    void anyMessage(Input& in)
    {
        const uint8_t type = in.byte();
        const uint8_t b = in.byte();
        uint32_t address = (b & 1) ? in.u32() : 1 + (b >> 1) % 3;
        uint64_t requestId = in.byte();
        if ((b & 2) && !serverRequests.empty()) {
            const ServerRequest& request = recentRequest(static_cast<uint8_t>(requestId));
            address = request.address;
            requestId = request.requestId;
        }
        Bytes payload = in.bytes(in.u16() % 2048);
        deliver(driverbytes::message(type, payload, address, requestId));
    }

    void drop(Input& in)
    {
        Device* device = pickDevice(in);
        if (!device)
            return;
        ::shutdown(device->kernel->fd, SHUT_RDWR);
        device->ended = true;
        kernelForgets(*device);
    }

    // The server's message through the protocol handler, and whatever it queued for the
    // transmit thread done.
    void deliver(MsgPtr message)
    {
        const uint8_t type = message->type;
        if (type == MSG_DEVICE_BIND_ACK)
            boundAddress = message->deviceAddress;
        session->deliver(std::move(message));
        awaitQueue();
    }

    // Waiting --------------------------------------------------------------------------------

    // Reads what the driver did until done() holds; a driver that does nothing more for the
    // hang limit is a finding.
    void pump(const std::function<bool()>& done, const char* hung)
    {
        const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
        for (;;) {
            uint64_t count;
            if (::read(wakeFd(), &count, sizeof count) < 0) {
                // Nothing was signalled since the last look.
            }
            collectAttached();
            collectSent();
            std::vector<pollfd> fds = {{wakeFd(), POLLIN, 0}};
            for (auto& device : devices) {
                if (!device->ended)
                    drain(*device);
                if (!device->ended)
                    fds.push_back({device->kernel->fd, POLLIN, 0});
            }
            if (done())
                return;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            check(left.count() > 0, hung);
            ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        }
    }

    // Until every receive thread left is one of a device the kernel still has.
    void settle()
    {
        pump(
            [&] {
                int live = 1;
                for (auto& device : devices)
                    live += !device->ended;
                return driver->runningReceivers() == live;
            },
            "a receive thread did not end");
    }

    // Anything queued for the transmit thread since the last look is done.
    void awaitQueue()
    {
        if (driver->takeQueued())
            transmitBarrier();
    }

    // The transmit queue has done everything queued before this once the reply to the barrier
    // device's waiting request, queued behind it, came back; the device's next request goes out
    // at once, so that the next barrier finds it waiting.
    void transmitBarrier()
    {
        pump([&] { return barrierSeqnum == barrierWaiting; }, "the barrier device's request did not reach its server");
        Bytes payload = {0x80, 0, 0, 0, 0, 0, 0, 0};
        le32(payload, 0);
        le32(payload, 0);
        driver->driverTxPut(driverbytes::message(MSG_CTRL_TRANSFER_ACK, payload, kBarrierAddress, barrierWaiting),
                            kBarrierConnection);
        KernelDevice::Reply answer;
        if (!barrier.kernel->next(answer, {}, static_cast<int>(kHangLimit.count() * 1000))) {
            std::fprintf(stderr, "server_conversation: %zu requests waiting in the driver, %d receive threads\n",
                         driver->pendingRequestCount(), driver->runningReceivers());
            finding("the transmit queue did not get through to the barrier's reply");
        }
        check(answer.command == kRetSubmit && answer.seqnum == barrierWaiting, "the barrier device got another answer");
        driver->takeQueued();
        armBarrier();
    }

    void armBarrier()
    {
        barrierWaiting = ++barrierSeqnums;
        Bytes request;
        for (uint32_t word : {kCmdSubmit, barrierWaiting, uint32_t{barrier.kernel->devid}, 1u, 0u, 0u, 0u, 0u, 0u, 0u})
            be32(request, word);
        request.push_back(0x80);
        request.resize(request.size() + 7, 0);
        barrier.kernel->sendAll(request);
    }

    uint32_t nextSeqnum(const Device& device)
    {
        return ++(device.kernel->speed == 5 ? kernel->ssSeqnum : kernel->hsSeqnum);
    }

    int firstFreePortLocked(bool superSpeed)
    {
        for (int port = superSpeed ? 15 : 0; port < (superSpeed ? 30 : 15); ++port)
            if (!kernel->busy.count(port))
                return port;
        return -1;
    }

    // The kernel's side ------------------------------------------------------------------------

    // Devices the stand-in attached since the last look: the device of the last bind.
    void collectAttached()
    {
        std::lock_guard<std::mutex> guard(kernel->lock);
        for (size_t i = 1 + devices.size(); i < kernel->devices.size(); ++i) {
            auto device = std::make_unique<Device>();
            device->kernel = kernel->devices[i].get();
            device->address = boundAddress;
            check(device->kernel->devid != 0, "a device was attached as devid 0");
            // The device it replaces (the same device bound again) may be on its way out.
            for (auto& other : devices)
                check(!holdsPortLocked(*other->kernel) || other->kernel->devid != device->kernel->devid,
                      "two attached devices share a devid");
            devices.push_back(std::move(device));
        }
    }

    // The socket ended: the kernel lets the device go, unless it was detached already (its port
    // then free or another device's).
    void kernelForgets(Device& device)
    {
        std::lock_guard<std::mutex> guard(kernel->lock);
        if (holdsPortLocked(*device.kernel) && kernel->busy.erase(static_cast<int>(device.kernel->port)))
            kernel->writeStatus();
    }

    // The device still has its port: the port is taken, and by no device attached after it.
    bool holdsPortLocked(const KernelDevice& device)
    {
        const int port = static_cast<int>(device.port);
        const KernelDevice* newest = nullptr;
        for (auto& attached : kernel->devices)
            if (static_cast<int>(attached->port) == port)
                newest = attached.get();
        return newest == &device && kernel->busy.count(port);
    }

    void drain(Device& device)
    {
        for (;;) {
            const ssize_t got = ::recv(device.kernel->fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (got > 0) {
                device.received.insert(device.received.end(), chunk.begin(), chunk.begin() + got);
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            device.ended = true;
            break;
        }
        size_t used = 0;
        while (size_t taken = readAnswer(device, device.received.data() + used, device.received.size() - used))
            used += taken;
        device.received.erase(device.received.begin(), device.received.begin() + used);
        if (device.ended)
            kernelForgets(device);
    }

    // One answer from the start of bytes, checked as the kernel checks it; 0 while it is not
    // whole.
    size_t readAnswer(Device& device, const uint8_t* bytes, size_t size)
    {
        if (size < kUsbipHeaderSize)
            return 0;
        const uint32_t command = readBe32(bytes);
        const uint32_t seqnum = readBe32(bytes + 4);
        const int32_t status = static_cast<int32_t>(readBe32(bytes + 20));
        check(readBe32(bytes + 8) == device.kernel->devid, "an answer names another devid");
        if (command == kRetUnlink) {
            auto unlink = device.unlinks.find(seqnum);
            check(unlink != device.unlinks.end(), "a RET_UNLINK for no unlink of a waiting request");
            check(status == kEconnreset, "a RET_UNLINK that does not say the request was cancelled");
            check(device.waiting.erase(unlink->second) == 1, "a RET_UNLINK for a request answered already");
            device.unlinks.erase(unlink);
            return kUsbipHeaderSize;
        }
        check(command == kRetSubmit, "an answer that is neither RET_SUBMIT nor RET_UNLINK");
        auto found = device.waiting.find(seqnum);
        check(found != device.waiting.end(), "a RET_SUBMIT for a request the kernel does not wait for");
        const KernelRequest& request = found->second;
        const uint32_t actual = readBe32(bytes + 24);
        const uint32_t packets = readBe32(bytes + 32);
        check(actual <= request.length, "more transferred than the kernel asked for");
        check(packets == 0 || packets == request.packets, "packet count other than the request's");
        const size_t dataLength = request.in ? actual : 0;
        const size_t whole = kUsbipHeaderSize + dataLength + size_t{packets} * kUsbipIsoDescriptorSize;
        if (size < whole)
            return 0;
        uint64_t sum = 0;
        const uint8_t* descriptors = bytes + kUsbipHeaderSize + dataLength;
        for (uint32_t i = 0; i < packets; ++i) {
            const uint8_t* d = descriptors + kUsbipIsoDescriptorSize * i;
            check(std::memcmp(d, request.isoDescriptors.data() + kUsbipIsoDescriptorSize * i, 8) == 0,
                  "packet offset or length not the kernel's");
            check(readBe32(d + 8) <= readBe32(d + 4), "packet longer than the kernel's packet");
            sum += readBe32(d + 8);
        }
        check(packets == 0 || sum == actual, "packets do not add up to the transfer's length");
        device.waiting.erase(found);
        return whole;
    }

    // The server's side ------------------------------------------------------------------------

    void collectSent()
    {
        for (ConversationDriver::Sent& sent : driver->takeSent()) {
            const MsgHeader& message = *sent.message;
            if (sent.connectionId == kBarrierConnection) {
                check(message.deviceAddress == kBarrierAddress && message.type == MSG_CTRL_TRANSFER,
                      "the barrier connection got another device's request");
                barrierSeqnum = static_cast<uint32_t>(message.requestId);
                continue;
            }
            check(sent.connectionId == kConnection, "a request went to a connection that has no such device");
            Device* device = liveDeviceAt(message.deviceAddress);
            check(device != nullptr, "a request for a device the kernel does not have");
            ServerRequest request;
            request.type = message.type;
            request.address = message.deviceAddress;
            request.requestId = message.requestId;
            request.payload = driverbytes::payloadOf(&message);
            if (message.type != MSG_ABORT_ENDPOINT) {
                auto waiting = device->waiting.find(static_cast<uint32_t>(message.requestId));
                check(message.requestId >> 32 == 0 && waiting != device->waiting.end(),
                      "a request the kernel did not make on this device");
                request.kernel = waiting->second;
                checkOutData(request, waiting->first);
                if (awaited.device == device && awaited.seqnum == waiting->first)
                    forwarded = true;
            }
            serverRequests.push_back(std::move(request));
            if (serverRequests.size() > kMaxServerRequests)
                serverRequests.erase(serverRequests.begin());
        }
    }

    // The kernel's OUT data reach the server as they were sent.
    static void checkOutData(const ServerRequest& request, uint32_t seqnum)
    {
        if (request.kernel.in)
            return;
        size_t at = 0;
        switch (request.type) {
        case MSG_CTRL_TRANSFER:
            at = 16;
            break;
        case MSG_BULK_INT_TRANSFER:
            at = 13;
            break;
        case MSG_ISO_TRANSFER:
        case MSG_ISO_TRANSFER_COMPACT:
            at = 17 + size_t{12} * le32At(request.payload, 13);
            break;
        default:
            return;
        }
        check(request.payload.size() == at + request.kernel.length, "OUT data of another length than the kernel's");
        for (size_t i = 0; i < request.kernel.length; ++i)
            check(request.payload[at + i] == outByte(seqnum, i), "OUT data not the kernel's");
    }

    Device* liveDeviceAt(uint32_t address)
    {
        for (auto& device : devices)
            if (!device->ended && device->address == address)
                return device.get();
        return nullptr;
    }

    MemoryConfigApplication application;
    std::atomic<bool> trace{false};
    std::shared_ptr<FakeVhci::Shared> kernel;
    Bytes chunk = Bytes(65536);
    ConversationDriver* driver = nullptr;
    Device barrier;
    // The barrier device numbers its requests itself, apart from the hubs' seqnums, which
    // start again with every run.
    uint32_t barrierSeqnums = 0x80000000u;
    uint32_t barrierWaiting = 0;
    // The last of its requests that reached its server.
    uint32_t barrierSeqnum = 0;

    std::unique_ptr<ProtocolHandlerFixture> session;
    std::vector<std::unique_ptr<Device>> devices;  // in attach order, the barrier's not among them
    uint32_t boundAddress = 0;
    std::vector<ServerRequest> serverRequests;
    struct Awaited {
        Device* device = nullptr;
        uint32_t seqnum = 0;
    } awaited;
    bool forwarded = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    Input in(data, size);
    Conversation::get().run(in);
    return 0;
}
