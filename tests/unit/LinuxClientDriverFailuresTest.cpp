// The Linux driver against servers and kernels that lie, fail or stop: replies of another
// kind, a connection that closed while its device's socket still carried requests, no thread
// for a device, a kernel that reads nothing or fails a reply part way, requests cut short,
// and a server that reads nothing while the driver stops (DriverRig.h).

#include <condition_variable>
#include <random>

#include "DriverRig.h"

using namespace driverrig;

// A server that answers a request with a reply of another kind, well formed and with data,
// gets none of it to the kernel: the request is answered with an error and nothing transferred.
TEST_F(DriverRig, RepliesOfAnotherKindGiveTheKernelAnErrorAndNoBytes)
{
    KernelDevice* device = use(77, 0);
    ASSERT_NE(device, nullptr);
    struct Case {
        const char* name;
        uint8_t requestType;  // as the server sees it
        uint8_t replyType;
        uint32_t ep;
        int32_t length;
        Bytes setup;
        std::vector<Bytes> iso;
    } cases[] = {
        {"control answered as bulk", MSG_CTRL_TRANSFER, MSG_BULK_INT_TRANSFER_ACK, 0, 18, hex("8006000100001200"), {}},
        {"bulk answered as control", MSG_BULK_INT_TRANSFER, MSG_CTRL_TRANSFER_ACK, 2, 4096, Bytes(8, 0), {}},
        {"bulk answered as clear halt", MSG_BULK_INT_TRANSFER, MSG_CLEAR_HALT_ACK, 2, 512, Bytes(8, 0), {}},
        {"bulk answered as isochronous", MSG_BULK_INT_TRANSFER, MSG_ISO_TRANSFER_ACK, 2, 512, Bytes(8, 0), {}},
        {"isochronous answered as bulk", MSG_ISO_TRANSFER_COMPACT, MSG_BULK_INT_TRANSFER_ACK, 3, 384, Bytes(8, 0),
         {isoDescriptor(0, 192), isoDescriptor(192, 192)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.answerWith(c.requestType, c.replyType);
        const uint32_t seq = device->submit(kIn, c.ep, c.length, c.setup, {}, c.iso);
        KernelDevice::Reply r;
        ASSERT_TRUE(device->next(r));
        server.answerWith(c.requestType, 0);
        EXPECT_EQ(r.command, 3u);
        EXPECT_EQ(r.seqnum, seq);
        EXPECT_EQ(r.status, -71);
        EXPECT_EQ(r.actual, 0u);
        EXPECT_TRUE(r.data.empty());
        // An isochronous request still gets its packets back, each with nothing in it.
        ASSERT_EQ(r.packets, c.iso.size());
        for (size_t i = 0; i < c.iso.size(); ++i)
            EXPECT_EQ(readBe32(r.isoDescriptors.data() + 16 * i + 8), 0u);
    }
    EXPECT_TRUE(logContains(h.log, "refused: reply of an unexpected type"));
    // The device goes on with replies of the right kind.
    expectTransfer(*device, 77);
}

// The kernel's socket of a device whose connection closed may still carry requests when the
// next device, on another connection, is given the same local address: they are answered on
// the old socket and never reach the new device or its server.
TEST_F(DriverRig, ARequestOnTheSocketOfAClosedConnectionNeverReachesTheNextDevice)
{
    KernelDevice* old = use(77, 0);
    ASSERT_NE(old, nullptr);
    {
        std::lock_guard<std::mutex> lock(kernel->lock);
        kernel->keepSocketOnDetach = true;
    }
    TransferServer second("TRANSFER-2");
    second.descriptors = descriptorArea();
    auto seen = std::make_shared<Recorded<std::pair<uint8_t, uint32_t>>>();
    second.setOnRequest([seen](uint8_t type, uint32_t address, uint64_t) {
        seen->add({type, address});
        return true;
    });
    h.announce("127.0.0.1", second.port, "TRANSFER-2");
    ASSERT_TRUE(h.waitState(2, 3));
    h.closeConnection(1);
    ASSERT_TRUE(pumpUntil([&] { return detachCount() == 1 && driver->lookupLocalAddress(4) == DeviceKey{}; }));
    KernelDevice* next = use(88, 1, 2);
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(next->devid, old->devid);

    const uint32_t seq = old->submit(kOut, 2, 512, Bytes(8, 0), Bytes(512, 0xA5));
    KernelDevice::Reply r;
    ASSERT_TRUE(old->next(r));
    EXPECT_EQ(r.header, usbip({3, seq, 4, kOut, 2, static_cast<uint32_t>(-19), 0, 0, 0, 0}));
    // The new device's own traffic is all its server and its socket see.
    expectTransfer(*next, 88);
    for (const auto& [type, address] : seen->all()) {
        if (type == MSG_BULK_INT_TRANSFER || type == MSG_CTRL_TRANSFER) {
            EXPECT_EQ(address, 88u) << "message " << int{type};
        }
    }
    EXPECT_TRUE(next->quiet(100));
    old->close();
    std::lock_guard<std::mutex> lock(kernel->lock);
    kernel->keepSocketOnDetach = false;
}

TEST_F(DriverRig, ADeviceWithoutAReceiveThreadIsGivenBackAndTheDriverGoesOn)
{
    auto released = recordReleases();
    driver->noThreads = true;
    postEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(77, 1));
    ASSERT_TRUE(pumpUntil([&] { return released->contains(77); }));
    EXPECT_TRUE(logContains(h.log, "No receive thread for device 77 of connection 1"));
    EXPECT_EQ(kernel->device(0), nullptr);
    EXPECT_EQ(driver->attachedDeviceCount(), 0u);

    driver->noThreads = false;
    KernelDevice* device = use(77, 0);
    ASSERT_NE(device, nullptr);
    expectTransfer(*device, 77);
}

// A kernel that takes no reply bytes, or only a few now and then, holds the writing thread
// (the server connection's reader) only for the write limit, counted once from the first
// stall of a reply however many bytes the kernel takes meanwhile: then the device is detached
// and given back, and the connection carries on. (A trickle that restarted the limit would
// see all its replies through, slowly, and its device never ended.)
TEST_F(DriverRig, AKernelThatStopsReadingHasItsDeviceDetachedAndGivenBack)
{
    driver->setKernelWriteLimit(std::chrono::milliseconds(200));
    struct Case {
        const char* name;
        size_t bytesEvery5Ms;
    } cases[] = {{"reads nothing", 0}, {"reads a little now and then", 4096}};
    uint32_t address = 77;
    size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelDevice* stuck = use(address, index++);
        ASSERT_NE(stuck, nullptr);
        auto released = recordReleases();
        const size_t detachesBefore = detachCount();
        std::atomic<bool> stopReading{false};
        std::thread trickle([&] {
            std::vector<uint8_t> sink(c.bytesEvery5Ms);
            while (c.bytesEvery5Ms > 0 && !stopReading.load()) {
                if (::recv(stuck->fd, sink.data(), sink.size(), MSG_DONTWAIT) == 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // Replies far larger than the socket's buffer: 12 MiB, some 15 s at the trickle's pace.
        for (int i = 0; i < 3; ++i)
            stuck->submit(kIn, 2, 4 << 20);
        const bool ended = pumpUntil([&] { return released->contains(address) && detachCount() == detachesBefore + 1; });
        stopReading = true;
        trickle.join();
        ASSERT_TRUE(ended);
        EXPECT_TRUE(logContains(h.log, "Failed to send entire retSubmit IN data, error 11"));
        EXPECT_TRUE(logContains(h.log, "Device " + std::to_string(address) + " of connection 1 is detached and given back"));
        EXPECT_TRUE(pumpUntil([&] { return driver->attachedDeviceCount() == 0; }));
        ++address;
    }

    KernelDevice* device = use(address, index);
    ASSERT_NE(device, nullptr);
    expectTransfer(*device, address);
}

// A reply the kernel does not get whole ends its device, and nothing more is written to its
// socket: once any byte of a reply is in the stream the next reply would be read out of step,
// and a reply that never went out leaves a request the kernel waits for until a detach gives
// it back (its unlink would find no request to answer). A send that fails for want of memory
// (ENOBUFS, ENOMEM) may pass and is tried again within the write limit, before or after part
// of the reply went out. EPIPE is what a shutdown from another thread gives.
TEST_F(DriverRig, AReplyTheKernelDoesNotGetWholeEndsItsDeviceAndNothingMoreIsWritten)
{
    driver->setKernelWriteLimit(std::chrono::milliseconds(300));
    // More failures than a write limit's worth of tries.
    constexpr int kForever = 1 << 30;
    struct Case {
        const char* name;
        size_t taken;  // bytes of the first reply that go out before the failures
        int error;
        int failures;
        const char* line;     // logged when the device ends
        const char* why;      // nullptr: the reply arrives whole and the device lives
    } cases[] = {
        {"ENOMEM once, then success", 0, ENOMEM, 1, nullptr, nullptr},
        {"half the header, then ENOBUFS twice, then success", 24, ENOBUFS, 2, nullptr, nullptr},
        {"ENOBUFS past the write limit", 0, ENOBUFS, kForever, "Send RET_SUBMIT to vhci_hcd failed, error 105",
         "the kernel did not take a reply within the write limit"},
        {"the header whole, then ENOMEM past the limit", 48, ENOMEM, kForever,
         "Failed to send retSubmit IN data, error 12", "the kernel did not take a reply within the write limit"},
        {"EPIPE", 0, EPIPE, 1, "Send RET_SUBMIT to vhci_hcd failed, error 32", "a reply to the kernel failed"},
        {"part of the data, then EPIPE", 300, EPIPE, 1, "Failed to send entire retSubmit IN data, error 32",
         "a reply to the kernel failed part way"},
    };
    uint32_t address = 77;
    size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelDevice* device = use(address, index++);
        ASSERT_NE(device, nullptr);
        auto released = recordReleases();
        const size_t detachesBefore = detachCount();
        driver->cutNextSend(c.taken, c.error, c.failures);
        // Both go out before the first reply comes back: the second reply is written, or
        // refused, right after the first.
        const uint32_t first = device->submit(kIn, 2, 512);
        const uint32_t second = device->submit(kIn, 2, 64);
        if (c.why) {
            ASSERT_TRUE(pumpUntil([&] { return logContains(h.log, c.line); }));
            EXPECT_TRUE(pumpUntil([&] { return released->contains(address) && detachCount() == detachesBefore + 1; }));
            EXPECT_TRUE(logContains(h.log, "Device " + std::to_string(address) +
                                               " of connection 1 is detached and given back: " + c.why));
            driver->cutNextSend(0, 0, 0);
            // The kernel's side holds what the failed write took, and then its stream ends.
            if (c.taken > 0) {
                Bytes got(c.taken);
                ASSERT_TRUE(device->read(got.data(), got.size()));
                EXPECT_EQ(readBe32(got.data()), 3u);
                EXPECT_EQ(readBe32(got.data() + 4), first);
            }
            uint8_t more = 0;
            EXPECT_FALSE(device->read(&more, 1, 2000)) << "written after the failed reply";
        } else {
            for (uint32_t seqnum : {first, second}) {
                KernelDevice::Reply r;
                ASSERT_TRUE(device->next(r));
                EXPECT_EQ(r.seqnum, seqnum);
                EXPECT_EQ(r.data.size(), seqnum == first ? 512u : 64u);
            }
            expectTransfer(*device, address);
            EXPECT_FALSE(released->contains(address));
            EXPECT_EQ(detachCount(), detachesBefore);
            EXPECT_FALSE(logContains(h.log, "Device " + std::to_string(address) + " of connection 1 is detached"));
        }
        ++address;
    }
}

// A request the kernel's stream cuts short is logged with what was cut, and ends that
// device's socket.
TEST_F(DriverRig, ARequestCutShortIsLoggedByThePartItLost)
{
    auto released = recordReleases();
    struct Case {
        const char* name;
        Bytes stream;
        const char* line;
    } cases[] = {
        {"OUT data", usbip({1, 1, 4, kOut, 2, 0, 512, 0, 0, 0}) + Bytes(100, 1),
         "Received partial usbip out data, error 0"},
        {"isochronous OUT data", usbip({1, 1, 4, kOut, 3, 0, 384, 0, 2, 0}) + Bytes(100, 1),
         "Received partial usbip (iso out) data, error 0"},
        {"isochronous packet descriptors", usbip({1, 1, 4, kIn, 3, 0, 384, 0, 2, 0}) + isoDescriptor(0, 192),
         "Received partial usbip (iso packet setup) data, error 0"},
    };
    size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelDevice* device = use(77, index++);
        ASSERT_NE(device, nullptr);
        device->sendAll(c.stream);
        ::shutdown(device->fd, SHUT_WR);
        ASSERT_TRUE(pumpUntil([&] { return logContains(h.log, c.line); }));
        // The device's stream is over: the driver gives it back.
        ASSERT_TRUE(pumpUntil([&] { return released->all().size() == index; }));
        ASSERT_TRUE(pumpUntil([&] { return driver->attachedDeviceCount() == 0; }));
    }
}

// A server that stops reading holds a receive thread in its own send to that server; stop
// still returns (the thread is joined once the connection has closed, with the driver).
// Whether the thread is caught in the send when stop begins is up to the scheduler; either
// way stop must return.
TEST_F(DriverRig, StopReturnsWhileAServerThatReadsNothingHoldsAReceiveThread)
{
    KernelDevice* device = use(77, 0);
    ASSERT_NE(device, nullptr);
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool reached = false;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    server.setOnRequest([gate](uint8_t type, uint32_t, uint64_t) {
        if (type != MSG_BULK_INT_TRANSFER)
            return true;
        std::unique_lock<std::mutex> lock(gate->lock);
        gate->reached = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
        return true;
    });
    // The server stops reading at a small request, before its buffers have grown; the next is
    // random, so that compression does not shrink it below what the connection's buffers take.
    Bytes out(16 << 20);
    std::mt19937 random(24);
    for (uint8_t& byte : out)
        byte = static_cast<uint8_t>(random());
    std::thread kernelSide([&] {
        device->submit(kOut, 2, 512, Bytes(8, 0), Bytes(512, 1));
        device->submit(kOut, 2, static_cast<int32_t>(out.size()), Bytes(8, 0), out);
    });
    // Once the kernel has handed over the large request, the receive thread has read nearly
    // all of it and is about to send it.
    kernelSide.join();
    {
        std::unique_lock<std::mutex> lock(gate->lock);
        const auto patience = std::chrono::milliseconds(kPatienceMs);
        ASSERT_TRUE(gate->changed.wait_for(lock, patience, [&] { return gate->reached; }));
    }
    stopDriver();
    EXPECT_EQ(detachCount(), 1u);
    {
        std::lock_guard<std::mutex> lock(gate->lock);
        gate->open = true;
    }
    gate->changed.notify_all();
}
