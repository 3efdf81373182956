// The Linux driver in the test process between a kernel written here from the USB/IP wire
// format (FakeKernel.h) and a server that answers at once (tests/peers/TransferServer.h),
// through real connections: attach, every kind of transfer, unlinks, detach, a server that
// goes away, stop, and foreign connections to the driver's socket.

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <random>
#include <set>

#include "DriverRig.h"

using namespace driverrig;

TEST_F(DriverRig, ADeviceIsAttachedAndItsTransfersReachTheServerAndComeBack)
{
    KernelDevice* device = use(77, 0);
    ASSERT_NE(device, nullptr);
    // High speed: the first free hs port, the first local address, the kernel's speed 3.
    EXPECT_EQ(device->port, 0u);
    EXPECT_EQ(device->devid, 4u);
    EXPECT_EQ(device->speed, 3u);
    EXPECT_TRUE(pumpUntil([&] { return driver->attachedDeviceCount() == 1; }));

    // The server's threads hold what the hook records, whatever becomes of this test body.
    auto recorded = std::make_shared<Recorded<uint8_t>>();
    server.setOnRequest([recorded](uint8_t type, uint32_t, uint64_t) {
        recorded->add(type);
        return true;
    });
    KernelDevice::Reply r;
    // SET_ADDRESS never reaches the server.
    uint32_t seq = device->submit(kOut, 0, 0, hex("0005020000000000"));
    ASSERT_TRUE(device->next(r));
    EXPECT_EQ(r.header, usbip({3, seq, 4, kOut, 0, 0, 0, 0, 0, 0}));

    seq = device->submit(kIn, 0, 18, hex("8006000100001200"));
    ASSERT_TRUE(device->next(r));
    EXPECT_EQ(r.seqnum, seq);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.data.size(), 18u);
    for (size_t i = 0; i < 18; ++i)
        EXPECT_EQ(r.data[i], TransferServer::patternByte(77, seq, i));

    seq = device->submit(kIn, 2, 512, Bytes(8, 0), {}, {}, 1);
    ASSERT_TRUE(device->next(r));
    EXPECT_EQ(r.actual, 512u);
    EXPECT_EQ(r.data[511], TransferServer::patternByte(77, seq, 511));

    seq = device->submit(kOut, 2, 1000, Bytes(8, 0), Bytes(1000, 0x5A));
    ASSERT_TRUE(device->next(r));
    EXPECT_EQ(r.header, usbip({3, seq, 4, kOut, 2, 0, 1000, 0, 0, 0}));

    seq = device->submit(kIn, 1, 8);
    ASSERT_TRUE(device->next(r));
    EXPECT_EQ(r.actual, 8u);

    // Isochronous IN: the kernel's descriptors come back with the server's actual lengths.
    seq = device->submit(kIn, 3, 384, Bytes(8, 0), {}, {isoDescriptor(0, 192), isoDescriptor(192, 192)});
    ASSERT_TRUE(device->next(r));
    EXPECT_EQ(r.packets, 2u);
    EXPECT_EQ(r.actual, 384u);
    EXPECT_EQ(r.isoDescriptors, isoDescriptor(0, 192, 192) + isoDescriptor(192, 192, 192));

    // CLEAR_FEATURE(ENDPOINT_HALT) travels as a clear halt.
    seq = device->submit(kOut, 0, 0, hex("0201000082000000"));
    ASSERT_TRUE(device->next(r));
    EXPECT_EQ(r.header, usbip({3, seq, 4, kOut, 0, 0, 0, 0, 0, 0}));

    // An endpoint the descriptors do not name is answered at once, with an error.
    seq = device->submit(kIn, 4, 64);
    ASSERT_TRUE(device->next(r));
    EXPECT_EQ(r.status, -71);
    // After SET_CONFIGURATION 2 it is known.
    seq = device->submit(kOut, 0, 0, hex("0009020000000000"));
    ASSERT_TRUE(device->next(r));
    seq = device->submit(kIn, 4, 64);
    ASSERT_TRUE(device->next(r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actual, 64u);

    EXPECT_EQ(recorded->all(), (std::vector<uint8_t>{13, 18, 18, 18, 77, 26, 13, 18}));
}

TEST_F(DriverRig, AnUnlinkAnswersItsRequestOnceAndTheLateReplyIsDropped)
{
    KernelDevice* device = use(77, 0);
    ASSERT_NE(device, nullptr);
    auto seen = std::make_shared<Recorded<std::pair<uint8_t, uint64_t>>>();
    server.setOnRequest([seen](uint8_t type, uint32_t, uint64_t requestId) {
        seen->add({type, requestId});
        return type != MSG_BULK_INT_TRANSFER;
    });
    const uint32_t victim = device->submit(kIn, 2, 512);
    ASSERT_TRUE(pumpUntil([&] { return driver->pendingRequestCount() == 1; }));
    const uint32_t unlink = device->unlink(victim);
    KernelDevice::Reply r;
    ASSERT_TRUE(device->next(r));
    EXPECT_EQ(r.header, usbip({4, unlink, 4, kIn, 2, static_cast<uint32_t>(-104), 0, 0, 0, 0}));
    ASSERT_TRUE(pumpUntil([&] { return seen->all().size() == 2; }));
    EXPECT_EQ(seen->all()[1], (std::pair<uint8_t, uint64_t>{MSG_ABORT_ENDPOINT, 0}));
    server.releaseWithheld();
    // Neither the late reply nor an answer to a second unlink of the same request.
    device->unlink(victim);
    EXPECT_TRUE(device->quiet(300));
    EXPECT_EQ(driver->pendingRequestCount(), 0u);
}

TEST_F(DriverRig, ReleasedDevicesAreDetachedAndTheirLateRepliesGoNowhere)
{
    KernelDevice* device = use(77, 0);
    ASSERT_NE(device, nullptr);
    server.setOnRequest([](uint8_t type, uint32_t, uint64_t) { return type != MSG_BULK_INT_TRANSFER; });
    device->submit(kIn, 2, 512);
    ASSERT_TRUE(pumpUntil([&] { return driver->pendingRequestCount() == 1; }));
    // The server releases the device: its unbind acknowledgement detaches it.
    postEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(77, 1));
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard<std::mutex> lock(kernel->lock);
        return kernel->detached.size() == 1;
    }));
    EXPECT_EQ(kernel->detached[0], "0");
    ASSERT_TRUE(pumpUntil([&] { return driver->pendingRequestCount() == 0 && driver->attachedDeviceCount() == 0; }));
    // A new socket may be given the old one's number: the late reply must not reach it.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    device->close();
    server.releaseWithheld();
    pollfd p{pair[1], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(DriverRig, AServerThatGoesAwayTakesItsDevicesWithIt)
{
    ASSERT_NE(use(77, 0), nullptr);
    ASSERT_NE(use(78, 1), nullptr);
    EXPECT_EQ(kernel->device(1)->port, 1u);
    EXPECT_EQ(kernel->device(1)->devid, 5u);
    h.closeConnection(1);
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard<std::mutex> lock(kernel->lock);
        return kernel->detached.size() == 2;
    }));
    EXPECT_TRUE(pumpUntil([&] { return driver->attachedDeviceCount() == 0; }));
    // Its addresses are free again, once the detaches are done.
    EXPECT_TRUE(pumpUntil([&] { return driver->lookupLocalAddress(4) == DeviceKey{}; }));
}

TEST_F(DriverRig, ARefusedPortIsTriedOnceMoreThenTheDeviceIsGivenBack)
{
    {
        std::lock_guard<std::mutex> lock(kernel->lock);
        kernel->refusePorts = {0};
    }
    KernelDevice* device = use(77, 0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->port, 1u);

    auto released = std::make_shared<Recorded<uint32_t>>();
    server.setOnRequest([released](uint8_t type, uint32_t address, uint64_t) {
        if (type == MSG_STOP_USING_DEVICE)
            released->add(address);
        return true;
    });
    {
        std::lock_guard<std::mutex> lock(kernel->lock);
        kernel->refusePorts = {0, 2};
    }
    postEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(78, 1));
    ASSERT_TRUE(pumpUntil([&] { return released->contains(78); }));
    EXPECT_EQ(driver->attachedDeviceCount(), 1u);
    EXPECT_TRUE(logContains(h.log, "Error attaching remote device 78 to vhci_hcd virtual port 2"));
}

TEST_F(DriverRig, ADeviceTheKernelDropsIsGivenBackToItsServer)
{
    auto released = std::make_shared<Recorded<uint32_t>>();
    server.setOnRequest([released](uint8_t type, uint32_t address, uint64_t) {
        if (type == MSG_STOP_USING_DEVICE)
            released->add(address);
        return true;
    });
    // Even before the attach step has finished.
    {
        std::lock_guard<std::mutex> lock(kernel->lock);
        kernel->dropOnAttach = true;
    }
    ASSERT_NE(use(77, 0), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return released->contains(77); }));
    EXPECT_TRUE(pumpUntil([&] { return driver->attachedDeviceCount() == 0; }));
}

TEST_F(DriverRig, AnIsochronousRequestWithoutPacketsIsRefusedAndTheStreamGoesOn)
{
    KernelDevice* device = use(77, 0);
    ASSERT_NE(device, nullptr);
    // A negative count: nothing follows the header.
    device->sendAll(usbip({1, 100, 4, kIn, 3, 0, 192, 0, 0xFFFFFFFF, 0}));
    KernelDevice::Reply r;
    ASSERT_TRUE(device->next(r));
    EXPECT_EQ(r.header, usbip({3, 100, 4, kIn, 3, static_cast<uint32_t>(-22), 0, 0, 0, 0}));
    const uint32_t seq = device->submit(kIn, 2, 64);
    ASSERT_TRUE(device->next(r));
    EXPECT_EQ(r.seqnum, seq);
    EXPECT_EQ(r.actual, 64u);
}

TEST_F(DriverRig, StopDetachesEveryDeviceAndEndsEveryThread)
{
    ASSERT_NE(use(77, 0), nullptr);
    ASSERT_NE(use(78, 1), nullptr);
    // A request stays unanswered: stop must not wait for it.
    server.setOnRequest([](uint8_t type, uint32_t, uint64_t) { return type != MSG_BULK_INT_TRANSFER; });
    kernel->device(0)->submit(kIn, 2, 512);
    stopDriver();
    std::lock_guard<std::mutex> lock(kernel->lock);
    std::vector<std::string> detached = kernel->detached;
    std::sort(detached.begin(), detached.end());
    EXPECT_EQ(detached, (std::vector<std::string>{"0", "1"}));
}

TEST_F(DriverRig, OnlyThisProcessMayConnectToTheDriversSocket)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // Another process: connects, then reads; the driver must close at once.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address;
        const socklen_t length = LinuxClientDriver::localSocketAddress(address);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
            ::_exit(2);
        const uint64_t token = 1;
        ::send(fd, &token, sizeof token, MSG_NOSIGNAL);
        char byte;
        pollfd p{fd, POLLIN, 0};
        // Closed: an end of file, or a reset when the token was still unread.
        ::_exit(::poll(&p, 1, kPatienceMs) == 1 && ::recv(fd, &byte, 1, 0) <= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(pumpUntil([&] { return logContains(h.log, "Refused a connection to the driver's local socket"); }));
}

// Many transfers and random unlinks on two devices whose hubs number their requests alike:
// every request gets exactly one answer, and each device only its own data.
TEST_F(DriverRig, UnlinkStressAnswersEveryRequestExactlyOnce)
{
    server.speed = 2;
    KernelDevice* high = use(70, 0);
    ASSERT_NE(high, nullptr);
    server.speed = 3;
    KernelDevice* super = use(71, 1);
    ASSERT_NE(super, nullptr);
    ASSERT_EQ(super->port, 15u);

    const int total = std::getenv("PORTVANE_STRESS_TRANSFERS") ? std::atoi(std::getenv("PORTVANE_STRESS_TRANSFERS"))
                                                                : 100000;
    std::atomic<bool> failed{false};
    auto run = [&](KernelDevice* device, uint32_t address, unsigned seed) {
        std::mt19937 random(seed);
        std::map<uint32_t, uint32_t> outstanding;   // request seqnum -> its unlink's seqnum (0: none)
        std::map<uint32_t, uint32_t> unlinkOf;      // unlink seqnum -> request seqnum
        std::set<uint32_t> answered;
        int sent = 0;
        auto fail = [&](const std::string& why) {
            ADD_FAILURE() << "device " << address << ": " << why;
            failed = true;
        };
        while ((sent < total || !outstanding.empty()) && !failed) {
            while (sent < total && outstanding.size() < 8) {
                const uint32_t length = 1 + random() % 2048;
                outstanding[device->submit(kIn, 2, static_cast<int32_t>(length))] = 0;
                ++sent;
                if (random() % 4 == 0) {
                    // Unlink one of the outstanding requests, now or later.
                    auto victim = std::next(outstanding.begin(), static_cast<long>(random() % outstanding.size()));
                    if (victim->second == 0) {
                        victim->second = device->unlink(victim->first);
                        unlinkOf[victim->second] = victim->first;
                    }
                }
            }
            KernelDevice::Reply r;
            if (!device->next(r))
                return fail("no answer");
            uint32_t request = r.seqnum;
            if (r.command == 4) {
                auto found = unlinkOf.find(r.seqnum);
                if (found == unlinkOf.end())
                    return fail("RET_UNLINK for an unknown unlink");
                request = found->second;
                if (r.status != -104)
                    return fail("RET_UNLINK status");
            } else if (r.command == 3) {
                if (r.devid != device->devid)
                    return fail("another device's devid");
                for (size_t i = 0; i < r.data.size(); ++i)
                    if (r.data[i] != TransferServer::patternByte(address, r.seqnum, i))
                        return fail("another device's data");
            } else {
                return fail("unknown command");
            }
            if (!answered.insert(request).second)
                return fail("request " + std::to_string(request) + " answered twice");
            if (outstanding.erase(request) != 1)
                return fail("answer to a request never sent");
        }
    };
    // The transfer path needs no event of the main thread.
    std::thread a(run, high, 70, 1);
    std::thread b(run, super, 71, 2);
    a.join();
    b.join();
    EXPECT_FALSE(failed.load());
    EXPECT_TRUE(pumpUntil([&] { return driver->pendingRequestCount() == 0; }));
}

