// The driver's transfer path against a raw relay of the same bytes through the same topology,
// in one run, configuration by configuration:
//   driver  kernel socket -> the device's receive thread (sends itself when the connection is
//           idle, else through the connection's writer) -> loopback TCP -> server (answers at
//           once) -> connection reader (hands transfer replies straight to the driver) ->
//           kernel socket
//   raw     kernel socket -> relay thread -> loopback TCP -> echo thread -> loopback TCP ->
//           relay thread -> kernel socket
// The kernel's side is the test kernel of the unit tests (USB/IP from its wire format); the
// server is tests/peers/TransferServer.h. Bulk IN and OUT at 512 B, 16 KiB, 64 KiB and 1 MiB,
// queue depth 1 and 8, one device and four at once; and a 64-byte control transfer at depth 1.
// Four devices run at once behind one server (one connection carries them all) and behind four
// servers. Prints MB/s and the p50 and p99 of each transfer's time, and the ratios.
//
//   build/bench/bench_driver [seconds per run, default 1]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

#include <wx/log.h>

#include "unit/ConnectionHarness.h"
#include "unit/FakeKernel.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "bench/WxConsole.h"
#include "driver/LinuxClientDriver.h"
#include "peers/SocketIo.h"
#include "peers/TransferServer.h"

using namespace driverbytes;
using Clock = std::chrono::steady_clock;

namespace {

double seconds = 1.0;

struct Result {
    double megabytesPerSecond = 0;
    double p50 = 0;  // microseconds
    double p99 = 0;
};

struct Load {
    uint32_t direction;  // 1 IN, 0 OUT
    uint32_t ep;         // 0: a 64-byte control IN
    uint32_t length;
    int depth;
};

// Keeps depth requests in flight on one device for the run's time; times each request.
Result drive(KernelDevice& device, const Load& load)
{
    const Bytes out = load.direction == 0 ? Bytes(load.length, 0x5A) : Bytes{};
    const Bytes setup = hex("8006000100004000");
    std::deque<Clock::time_point> started;
    std::vector<double> times;
    uint64_t bytes = 0;
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::duration<double>(seconds);
    bool stopping = false;
    while (!stopping || !started.empty()) {
        while (!stopping && static_cast<int>(started.size()) < load.depth) {
            if (load.ep == 0)
                device.submit(1, 0, 64, setup);
            else
                device.submit(load.direction, load.ep, static_cast<int32_t>(load.length), Bytes(8, 0), out);
            started.push_back(Clock::now());
        }
        KernelDevice::Reply reply;
        if (!device.next(reply, {}, 10000)) {
            std::fprintf(stderr, "no reply\n");
            break;
        }
        const auto now = Clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(now - started.front()).count());
        started.pop_front();
        bytes += load.ep == 0 ? 64 : load.length;
        if (now >= end)
            stopping = true;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    std::sort(times.begin(), times.end());
    Result r;
    r.megabytesPerSecond = bytes / elapsed / 1e6;
    if (!times.empty()) {
        r.p50 = times[times.size() / 2];
        r.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    }
    return r;
}

// Runs the load on every device at once; the first device's figures and the lowest throughput.
std::pair<Result, double> driveAll(const std::vector<KernelDevice*>& devices, const Load& load)
{
    std::vector<Result> results(devices.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < devices.size(); ++i)
        threads.emplace_back([&, i] { results[i] = drive(*devices[i], load); });
    for (auto& t : threads)
        t.join();
    double lowest = results[0].megabytesPerSecond;
    for (const Result& r : results)
        lowest = std::min(lowest, r.megabytesPerSecond);
    return {results[0], lowest};
}

// The raw relay: what the driver does, minus the driver.
class RawRelay {
public:
    RawRelay()
    {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        kernelEnd = pair[0];
        relayEnd = pair[1];
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address);
        echo = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(echo, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        threads.emplace_back([this] { forward(); });
        threads.emplace_back([this] { answer(); });
        threads.emplace_back([this] { back(); });
        device = std::make_unique<KernelDevice>(kernelEnd, 0, 4, 3, seqnum);
    }
    ~RawRelay()
    {
        for (int fd : {relayEnd, tcp, echo})
            ::shutdown(fd, SHUT_RDWR);
        for (auto& t : threads)
            t.join();
        device.reset();
        for (int fd : {relayEnd, tcp, echo, listener})
            ::close(fd);
    }
    KernelDevice& kernel() { return *device; }

private:
    // Kernel to TCP: the request as it is.
    void forward()
    {
        std::vector<uint8_t> buffer(48 + (1 << 21));
        for (;;) {
            if (!peer::readAll(relayEnd, buffer.data(), 48))
                return;
            const uint32_t direction = readBe32(&buffer[12]);
            const uint32_t length = readBe32(&buffer[24]);
            const size_t n = 48 + (direction == 0 ? length : 0);
            if (n > buffer.size() || !peer::readAll(relayEnd, buffer.data() + 48, n - 48) ||
                !peer::writeAll(tcp, buffer.data(), n))
                return;
        }
    }
    // The server's side: a reply with IN data for every request.
    void answer()
    {
        std::vector<uint8_t> buffer(48 + (1 << 21));
        for (;;) {
            if (!peer::readAll(echo, buffer.data(), 48))
                return;
            const uint32_t direction = readBe32(&buffer[12]);
            const uint32_t length = readBe32(&buffer[24]);
            if (direction == 0 && !peer::readAll(echo, buffer.data() + 48, length))
                return;
            putBe(&buffer[0], 3);
            putBe(&buffer[20], 0);
            const size_t n = 48 + (direction == 1 ? length : 0);
            if (!peer::writeAll(echo, buffer.data(), n))
                return;
        }
    }
    // TCP to kernel.
    void back()
    {
        std::vector<uint8_t> buffer(48 + (1 << 21));
        for (;;) {
            if (!peer::readAll(tcp, buffer.data(), 48))
                return;
            const uint32_t direction = readBe32(&buffer[12]);
            const uint32_t length = readBe32(&buffer[24]);
            const size_t n = 48 + (direction == 1 ? length : 0);
            if (!peer::readAll(tcp, buffer.data() + 48, n - 48) || !peer::writeAll(relayEnd, buffer.data(), n))
                return;
        }
    }
    static void putBe(uint8_t* p, uint32_t v)
    {
        p[0] = static_cast<uint8_t>(v >> 24), p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8), p[3] = static_cast<uint8_t>(v);
    }

    int kernelEnd = -1, relayEnd = -1, listener = -1, tcp = -1, echo = -1;
    std::atomic<uint32_t> seqnum{0};
    std::vector<std::thread> threads;
    std::unique_ptr<KernelDevice> device;
};

Bytes endpoint(uint8_t address, uint8_t attributes)
{
    return {7, 5, address, attributes, 0, 2, 0};
}

Bytes descriptorArea()
{
    Bytes body = {9, 4, 0, 0, 2, 8, 6, 0x50, 0};
    body = body + endpoint(0x82, 2) + endpoint(0x02, 2);
    const uint16_t total = static_cast<uint16_t>(9 + body.size());
    return hex("12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 03 01") +
           Bytes{9, 2, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), 1, 1, 0, 0x80, 50} + body;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
        seconds = std::atof(argv[1]);
    WxConsole wx(argc, argv);
    if (!wx.ok())
        return 2;

    char root[] = "/tmp/bench-vhci-XXXXXX";
    auto kernel = std::make_shared<FakeVhci::Shared>(::mkdtemp(root));
    // Server 1 holds the first four devices; servers 2 to 4 one more device each, so that four
    // devices are measured both behind one server and behind four.
    std::vector<std::unique_ptr<TransferServer>> servers;
    for (int i = 1; i <= 4; ++i) {
        servers.push_back(std::make_unique<TransferServer>("TRANSFER-" + std::to_string(i)));
        servers.back()->descriptors = descriptorArea();
    }
    ManagerHarness h;
    auto driver = std::make_unique<LinuxClientDriver>(&h.app, h.manager.get(), nullptr, std::make_unique<FakeVhci>(kernel));
    if (!driver->start()) {
        std::fprintf(stderr, "the driver cannot start (is another client running in this network namespace?)\n");
        return 1;
    }
    h.driver = driver.get();
    for (int i = 0; i < 4; ++i) {
        h.announce("127.0.0.1", servers[static_cast<size_t>(i)]->port, "TRANSFER-" + std::to_string(i + 1));
        if (!h.waitState(static_cast<uint16_t>(i + 1), 3))
            return 1;
    }
    std::vector<KernelDevice*> devices;
    auto use = [&](uint32_t address, uint16_t connection) -> KernelDevice* {
        size_t next = 0;
        {
            std::lock_guard<std::mutex> lock(kernel->lock);
            next = kernel->devices.size();
        }
        postEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(address, connection));
        if (!pumpUntil([&] { return kernel->device(next) != nullptr; }))
            return nullptr;
        return kernel->device(next);
    };
    for (uint32_t i = 0; i < 4; ++i)
        if (KernelDevice* d = use(100 + i, 1))
            devices.push_back(d);
    std::vector<KernelDevice*> spread = {devices[0]};
    for (uint16_t c = 2; c <= 4; ++c)
        if (KernelDevice* d = use(200 + c, c))
            spread.push_back(d);
    if (devices.size() != 4 || spread.size() != 4)
        return 1;
    RawRelay raw;

    std::printf("%-22s %10s %10s %6s | %9s %9s %9s | %9s %6s | %9s %6s\n", "transfer", "driver", "raw", "ratio",
                "drv p50", "drv p99", "raw p50", "4 on 1", "4/1", "4 on 4", "4/1");
    std::printf("%-22s %10s %10s %6s | %9s %9s %9s | %9s %6s | %9s %6s\n", "", "MB/s", "MB/s", "", "us", "us", "us",
                "min MB/s", "", "min MB/s", "");
    const uint32_t sizes[] = {512, 16 * 1024, 64 * 1024, 1024 * 1024};
    for (uint32_t direction : {1u, 0u}) {
        for (uint32_t size : sizes) {
            for (int depth : {1, 8}) {
                const Load load{direction, 2, size, depth};
                // Alternating, so that both see the same machine.
                const Result ours = drive(*devices[0], load);
                const Result relay = drive(raw.kernel(), load);
                const double oneServer = driveAll(devices, load).second;
                const double fourServers = driveAll(spread, load).second;
                char name[40];
                std::snprintf(name, sizeof name, "bulk %s %7u B qd%d", direction ? "IN " : "OUT", size, depth);
                std::printf("%-22s %10.1f %10.1f %6.2f | %9.1f %9.1f %9.1f | %9.1f %6.2f | %9.1f %6.2f\n", name,
                            ours.megabytesPerSecond, relay.megabytesPerSecond,
                            ours.megabytesPerSecond / relay.megabytesPerSecond, ours.p50, ours.p99, relay.p50,
                            oneServer, oneServer / ours.megabytesPerSecond, fourServers,
                            fourServers / ours.megabytesPerSecond);
                std::fflush(stdout);
            }
        }
    }
    const Load control{1, 0, 64, 1};
    const Result ours = drive(*devices[0], control);
    const Result relay = drive(raw.kernel(), control);
    std::printf("control IN 64 B qd1: driver p50 %.1f us p99 %.1f us, raw p50 %.1f us p99 %.1f us, added p50 %.1f us\n",
                ours.p50, ours.p99, relay.p50, relay.p99, ours.p50 - relay.p50);

    driver->stop();
    h.shutdown();
    h.driver = nullptr;
    driver.reset();
    std::filesystem::remove_all(kernel->root);
    return 0;
}
