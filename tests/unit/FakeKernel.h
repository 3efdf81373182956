#pragma once

// The kernel's side of vhci_hcd for in-process driver tests, written from the USB/IP wire
// format: it takes the device's socket during the attach write (as the kernel does), numbers
// requests per root hub, sends submits and unlinks and reads the replies.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DriverBytes.h"
#include "TestSupport.h"
#include "driver/VhciHcd.h"
#include "peers/SocketIo.h"

// One attached device as the kernel sees it.
class KernelDevice {
public:
    using Bytes = driverbytes::Bytes;

    KernelDevice(int fd, uint32_t port, uint32_t devid, uint32_t speed, std::atomic<uint32_t>& hubSeqnum)
        : fd(fd), port(port), devid(devid), speed(speed), seqnum(hubSeqnum)
    {
    }
    ~KernelDevice() { close(); }

    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // A CMD_SUBMIT; returns its seqnum.
    uint32_t submit(uint32_t direction, uint32_t ep, int32_t length, const Bytes& setup = Bytes(8, 0),
                    const Bytes& out = {}, const std::vector<Bytes>& isoDescriptors = {}, uint32_t flags = 0)
    {
        const uint32_t seq = ++seqnum;
        Bytes b = driverbytes::usbip({1, seq, devid, direction, ep, flags, static_cast<uint32_t>(length), 0,
                                      static_cast<uint32_t>(isoDescriptors.size()), 0, setup});
        b = driverbytes::concat(b, out);
        for (const Bytes& d : isoDescriptors)
            b = driverbytes::concat(b, d);
        sendAll(b);
        return seq;
    }

    // A CMD_UNLINK of seqnum victim; returns the unlink's own seqnum.
    uint32_t unlink(uint32_t victim)
    {
        const uint32_t seq = ++seqnum;
        sendAll(driverbytes::usbip({2, seq, devid, 0, 0, victim, 0, 0, 0, 0}));
        return seq;
    }

    void sendAll(const Bytes& bytes) { peer::writeAll(fd, bytes.data(), bytes.size()); }

    // Reads exactly count bytes, false on timeout or end. A signal (libFuzzer's timer fires
    // every few minutes) cuts a wait short without being either.
    bool read(uint8_t* to, size_t count, int timeoutMs = kPatienceMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (count > 0) {
            if (pollReadable(deadline) <= 0)
                return false;
            const ssize_t got = ::recv(fd, to, count, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            to += got;
            count -= static_cast<size_t>(got);
        }
        return true;
    }

    struct Reply {
        uint32_t command = 0, seqnum = 0, devid = 0, direction = 0, ep = 0;
        int32_t status = 0;
        uint32_t actual = 0, startFrame = 0, packets = 0, errors = 0;
        Bytes header, data, isoDescriptors;
    };

    // The next RET_SUBMIT or RET_UNLINK; the IN data of a RET_SUBMIT are read when inLength
    // says the request was IN (the kernel knows that from its own request).
    bool next(Reply& r, const std::map<uint32_t, bool>& inBySeqnum = {}, int timeoutMs = kPatienceMs)
    {
        r = Reply{};
        r.header.resize(48);
        if (!read(r.header.data(), 48, timeoutMs))
            return false;
        const uint8_t* h = r.header.data();
        r.command = driverbytes::readBe32(h);
        r.seqnum = driverbytes::readBe32(h + 4);
        r.devid = driverbytes::readBe32(h + 8);
        r.direction = driverbytes::readBe32(h + 12);
        r.ep = driverbytes::readBe32(h + 16);
        r.status = static_cast<int32_t>(driverbytes::readBe32(h + 20));
        r.actual = driverbytes::readBe32(h + 24);
        r.startFrame = driverbytes::readBe32(h + 28);
        r.packets = driverbytes::readBe32(h + 32);
        r.errors = driverbytes::readBe32(h + 36);
        if (r.command != 3)
            return true;
        auto in = inBySeqnum.find(r.seqnum);
        const bool isIn = in == inBySeqnum.end() ? r.direction == 1 : in->second;
        if (isIn && r.actual > 0) {
            r.data.resize(r.actual);
            if (!read(r.data.data(), r.actual, timeoutMs))
                return false;
        }
        if (r.packets > 0 && r.packets <= 1024) {
            r.isoDescriptors.resize(16 * r.packets);
            if (!read(r.isoDescriptors.data(), r.isoDescriptors.size(), timeoutMs))
                return false;
        }
        return true;
    }

    // True when nothing arrives within timeoutMs.
    bool quiet(int timeoutMs = 200)
    {
        return pollReadable(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) == 0;
    }

    int fd;
    const uint32_t port;
    const uint32_t devid;
    const uint32_t speed;

private:
    // poll for something to read (or the end) until deadline, through signals: 1 when fd has
    // it, 0 at the deadline, -1 when poll failed.
    int pollReadable(std::chrono::steady_clock::time_point deadline) const
    {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            if (ready >= 0 || errno != EINTR)
                return ready;
        }
    }

    std::atomic<uint32_t>& seqnum;
};

// vhci_hcd with 15 ports per root hub: a status file in a temporary sysfs tree that the port
// search reads, and attach and detach done as the kernel does them.
class FakeVhci : public VhciHcd {
public:
    struct Shared {
        std::string root;
        std::mutex lock;
        std::vector<std::unique_ptr<KernelDevice>> devices;  // in attach order
        std::vector<std::string> detached;                  // ports, as written
        std::vector<int> refusePorts;                       // attach writes to these fail
        bool dropOnAttach = false;                          // the kernel drops the device at once
        // The kernel keeps a detached device's socket open: what it wrote before the detach is
        // still on its way to the client.
        bool keepSocketOnDetach = false;
        std::atomic<uint32_t> hsSeqnum{0};
        std::atomic<uint32_t> ssSeqnum{0};
        std::map<int, uint32_t> busy;                       // port -> devid

        explicit Shared(const std::string& root) : root(root) { writeStatus(); }

        void writeStatus()
        {
            std::filesystem::create_directories(root + "/devices/platform/vhci_hcd.0");
            std::ofstream status(root + "/devices/platform/vhci_hcd.0/status");
            status << "hub port sta spd dev      sockfd local_busid\n";
            for (int port = 0; port < 30; ++port) {
                const bool used = busy.count(port) != 0;
                char line[80];
                std::snprintf(line, sizeof line, "%s  %04d %03d %03d %08x %06d %s\n", port < 15 ? "hs" : "ss", port,
                              used ? 6 : 4, used ? 3 : 0, used ? busy[port] : 0, 0, used ? "1-1" : "0-0");
                status << line;
            }
        }

        KernelDevice* device(size_t index)
        {
            std::lock_guard<std::mutex> guard(lock);
            return index < devices.size() ? devices[index].get() : nullptr;
        }
    };

    explicit FakeVhci(std::shared_ptr<Shared> shared) : VhciHcd(shared->root), shared(std::move(shared)) {}

    bool attach(int port, int socket, uint32_t devid, uint32_t speed) override
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        const bool superSpeed = speed == 5;
        if (std::find(shared->refusePorts.begin(), shared->refusePorts.end(), port) != shared->refusePorts.end() ||
            (port >= 15) != superSpeed || shared->busy.count(port))
            return false;
        const int taken = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
        if (shared->dropOnAttach)
            ::shutdown(taken, SHUT_RDWR);
        shared->busy[port] = devid;
        shared->writeStatus();
        shared->devices.push_back(std::make_unique<KernelDevice>(
            taken, static_cast<uint32_t>(port), devid, speed, superSpeed ? shared->ssSeqnum : shared->hsSeqnum));
        return true;
    }

    bool detach(int port) override
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->detached.push_back(std::to_string(port));
        if (!shared->busy.erase(port))
            return false;
        shared->writeStatus();
        for (auto& device : shared->devices)
            if (device->port == static_cast<uint32_t>(port) && device->fd >= 0 && !shared->keepSocketOnDetach)
                ::shutdown(device->fd, SHUT_RDWR);
        return true;
    }

private:
    std::shared_ptr<Shared> shared;
};
