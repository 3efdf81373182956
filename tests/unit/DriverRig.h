#pragma once

// The Linux driver in the test process between a kernel written from the USB/IP wire format
// (FakeKernel.h) and a server that answers at once (tests/peers/TransferServer.h), through
// real connections: the fixture the driver's tests share.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ConnectionHarness.h"
#include "DriverBytes.h"
#include "FakeKernel.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "driver/LinuxClientDriver.h"
#include "peers/TransferServer.h"

namespace driverrig {

using namespace driverbytes;

inline constexpr uint32_t kIn = 1;
inline constexpr uint32_t kOut = 0;

inline Bytes endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket = 512)
{
    return {7, 5, address, attributes, static_cast<uint8_t>(maxPacket), static_cast<uint8_t>(maxPacket >> 8), 1};
}

inline Bytes configuration(uint8_t value, const std::vector<Bytes>& endpoints)
{
    Bytes body = {9, 4, 0, 0, static_cast<uint8_t>(endpoints.size()), 0xff, 0, 0, 0};
    for (const Bytes& e : endpoints)
        body = body + e;
    const uint16_t total = static_cast<uint16_t>(9 + body.size());
    Bytes head = {9, 2, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), 1, value, 0, 0x80, 50};
    return head + body;
}

// A device descriptor, configuration 1 with bulk, interrupt and isochronous endpoints, and
// configuration 2 with one more bulk endpoint.
inline Bytes descriptorArea()
{
    Bytes device = hex("12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 03 02");
    return device +
           configuration(1, {endpoint(0x82, 2), endpoint(0x02, 2), endpoint(0x81, 3, 8), endpoint(0x83, 1, 192),
                             endpoint(0x03, 1, 192)}) +
           configuration(2, {endpoint(0x84, 2)});
}

// What a server hook saw, shared between the server's threads and the test.
template <class T>
class Recorded {
public:
    void add(const T& value)
    {
        std::lock_guard<std::mutex> guard(lock);
        values.push_back(value);
    }
    std::vector<T> all()
    {
        std::lock_guard<std::mutex> guard(lock);
        return values;
    }
    bool contains(const T& value)
    {
        std::lock_guard<std::mutex> guard(lock);
        return std::find(values.begin(), values.end(), value) != values.end();
    }

private:
    std::mutex lock;
    std::vector<T> values;
};

inline std::string temporaryRoot()
{
    char path[] = "/tmp/vhci-test-XXXXXX";
    return ::mkdtemp(path);
}

// The real driver on a system that fails where a test asks: no thread left to give, or a
// kernel socket that takes part of a reply and then reports an error, as a local stream
// socket does (the bytes it took first, the error on the next call).
class FailingSystemDriver : public LinuxClientDriver {
public:
    using LinuxClientDriver::LinuxClientDriver;
    std::atomic<bool> noThreads{false};

    // The next send to a kernel socket takes the first `taken` bytes of what it is given, and
    // the `failures` sends after it fail with error (at once when taken is 0); later sends go
    // through. No failures: every send goes through.
    void cutNextSend(size_t taken, int error, int failures = 1)
    {
        std::lock_guard<std::mutex> guard(cutLock);
        cut = failures <= 0 ? Cut::None : taken > 0 ? Cut::Taking : Cut::Failing;
        cutTaken = taken;
        cutError = error;
        cutFailures = failures;
    }

protected:
    std::thread makeThread(std::function<void()> body) override
    {
        if (noThreads)
            throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
        return LinuxClientDriver::makeThread(std::move(body));
    }

    ssize_t sendToKernel(int socket, const msghdr* message, int flags) override
    {
        std::unique_lock<std::mutex> guard(cutLock);
        switch (cut) {
        case Cut::Taking: {
            cut = Cut::Failing;
            iovec part[4];
            msghdr shortened = *message;
            shortened.msg_iov = part;
            shortened.msg_iovlen = 0;
            for (size_t i = 0, left = cutTaken; i < message->msg_iovlen && left > 0 && i < 4; ++i) {
                part[i] = message->msg_iov[i];
                part[i].iov_len = std::min(part[i].iov_len, left);
                left -= part[i].iov_len;
                ++shortened.msg_iovlen;
            }
            return ::sendmsg(socket, &shortened, flags);
        }
        case Cut::Failing: {
            if (--cutFailures <= 0)
                cut = Cut::None;
            const int error = cutError;
            guard.unlock();
            errno = error;
            return -1;
        }
        case Cut::None:
            break;
        }
        guard.unlock();
        return LinuxClientDriver::sendToKernel(socket, message, flags);
    }

private:
    enum class Cut { None, Taking, Failing };
    std::mutex cutLock;
    Cut cut = Cut::None;
    size_t cutTaken = 0;
    int cutError = 0;
    int cutFailures = 0;
};

struct DriverRig : ::testing::Test {
    std::shared_ptr<FakeVhci::Shared> kernel = std::make_shared<FakeVhci::Shared>(temporaryRoot());
    TransferServer server;
    std::atomic<bool> trace{false};
    ManagerHarness h;
    std::unique_ptr<FailingSystemDriver> driver;

    void SetUp() override
    {
        server.descriptors = descriptorArea();
        driver = std::make_unique<FailingSystemDriver>(&h.app, h.manager.get(), &trace,
                                                       std::make_unique<FakeVhci>(kernel));
        ASSERT_TRUE(driver->start());
        h.driver = driver.get();
        h.announce("127.0.0.1", server.port, "TRANSFER-1");
        ASSERT_TRUE(h.waitState(1, 3));
    }
    void TearDown() override
    {
        stopDriver();
        EXPECT_TRUE(h.shutdown());
        h.driver = nullptr;
        driver.reset();
        std::filesystem::remove_all(kernel->root);
    }
    void stopDriver()
    {
        if (driver)
            driver->stop();
    }

    // Asks the server for a device and waits until the kernel has it.
    KernelDevice* use(uint32_t address, size_t index, uint16_t connectionId = 1)
    {
        postEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
        if (!pumpUntil([&] { return kernel->device(index) != nullptr; }))
            return nullptr;
        return kernel->device(index);
    }

    // A transfer of the device goes through and comes back with its own data.
    void expectTransfer(KernelDevice& device, uint32_t address)
    {
        const uint32_t seq = device.submit(kIn, 2, 64);
        KernelDevice::Reply r;
        ASSERT_TRUE(device.next(r));
        EXPECT_EQ(r.seqnum, seq);
        ASSERT_EQ(r.data.size(), 64u);
        EXPECT_EQ(r.data[0], TransferServer::patternByte(address, seq, 0));
    }

    size_t detachCount()
    {
        std::lock_guard<std::mutex> lock(kernel->lock);
        return kernel->detached.size();
    }

    // Records the addresses of the stop-using requests the server gets.
    std::shared_ptr<Recorded<uint32_t>> recordReleases()
    {
        auto released = std::make_shared<Recorded<uint32_t>>();
        server.setOnRequest([released](uint8_t type, uint32_t address, uint64_t) {
            if (type == MSG_STOP_USING_DEVICE)
                released->add(address);
            return true;
        });
        return released;
    }
};


} // namespace driverrig
