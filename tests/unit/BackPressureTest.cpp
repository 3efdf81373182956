// A server that sends faster than the client can answer or handle is held back at its socket:
// the connection's queues and the events waiting for the main thread stay within their bounds,
// nothing it waits for is dropped, and a server that reads nothing while the send queue is
// full is closed with a line that says so. The servers are tests/peers/flood_server.py.

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "ConnectionHarness.h"
#include "PeerProcess.h"
#include "net/Connection.h"

namespace {

constexpr int kHelloReceived = 3;
constexpr int kClosed = 8;

// Counts the device announcements that reached the main thread.
struct DeviceEventCounter {
    size_t count = 0;
    EventBindings bindings;
    DeviceEventCounter() { bindings.bind(EVT_DEVICE_STATE, &DeviceEventCounter::take, this); }
    void take(wxThreadEvent& event)
    {
        event.Skip();
        ++count;
    }
};

// A connection manager connected to a flood server of that mode (connection 1).
struct Flooded {
    Flooded(const char* mode, int pingTimeout) : flood(mode, "flood_server.py"), h(/*pingInterval=*/1, pingTimeout) {}

    // Announces the server and waits for its hello; false when either failed.
    bool connect()
    {
        if (flood.port == 0)
            return false;
        h.announce("127.0.0.1", flood.port, "F");
        return h.waitState(1, kHelloReceived);
    }

    // Runs f on connection 1 under the map lock; false when there is none.
    template <class F>
    bool withConnection(F f)
    {
        auto lock = h.manager->lockMap();
        Connection* connection = h.manager->findLocked(1);
        if (!connection)
            return false;
        f(*connection);
        return true;
    }

    size_t queuedSendBytes()
    {
        size_t bytes = 0;
        withConnection([&](Connection& c) { bytes = c.queuedSendBytes(); });
        return bytes;
    }

    // Queues 8 times the send bound in blocks of 1 MiB: more than the bound beyond what the
    // socket buffers on both sides of a loopback connection take in (some MiB each); random
    // bytes, so compression does not shrink them. False when there is no connection.
    bool overfillSendQueue(unsigned seed)
    {
        const size_t message = 1024 * 1024;
        std::mt19937 random(seed);
        return withConnection([&](Connection& c) {
            for (size_t queued = 0; queued < 8 * Connection::kSendQueueLimit; queued += message) {
                MsgPtr block = allocMessage(MSG_SET_DEBUG_LEVEL, message);
                for (size_t i = 0; i < message; ++i)
                    msgPayload(block.get())[i] = static_cast<uint8_t>(random());
                c.queueMessage(std::move(block));
            }
        });
    }

    // Overfills the queue of a server that reads nothing and waits until it is at its bound.
    bool fillSendQueue(unsigned seed)
    {
        return overfillSendQueue(seed) && pumpUntil([&] { return queuedSendBytes() >= Connection::kSendQueueLimit; });
    }

    PeerProcess flood;
    ManagerHarness h;
};

} // namespace

TEST(BackPressure, DeviceFloodWaitsAtTheSocketWhileTheMainThreadIsBusy)
{
    DeviceEventCounter devices;
    Flooded f("devices", /*pingTimeout=*/2);
    ASSERT_TRUE(f.connect());

    // The main thread handles nothing until the events fill their bound, and for at least twice
    // the ping timeout.
    const auto busy = std::chrono::steady_clock::now();
    const auto deadline = busy + std::chrono::milliseconds(kPatienceMs);
    while (eventBacklog() < kEventBacklogLimit && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_until(busy + std::chrono::seconds(4));
    // A posting thread checks before it posts, so a few may pass the bound at once.
    EXPECT_LE(eventBacklog(), kEventBacklogLimit + 8);
    EXPECT_GE(eventBacklog(), kEventBacklogLimit);

    // Once the main thread handles events again, the announcements flow on: nothing was
    // dropped and the connection did not time out while we held the server back.
    EXPECT_TRUE(pumpUntil([&] { return devices.count > 2 * kEventBacklogLimit; }));
    EXPECT_FALSE(f.h.snapshots.sawState(1, kClosed));
    EXPECT_FALSE(logContains(f.h.log, "ping timeout"));
    EXPECT_FALSE(logContains(f.h.log, "has read nothing"));
}

TEST(BackPressure, ServerThatNeverReadsGetsOneTimeReplyAtATime)
{
    Flooded f("time", /*pingTimeout=*/60);
    ASSERT_TRUE(f.connect());
    pumpFor(3000);
    // Hundreds of thousands of requests; at most one reply waits, and a few pings.
    EXPECT_LT(f.queuedSendBytes(), 4096u);
    EXPECT_FALSE(f.h.snapshots.sawState(1, kClosed));
    EXPECT_LT(f.h.log.texts().size(), 20u);
}

TEST(BackPressure, ServerThatReadsNothingWhileTheSendQueueIsFullIsClosedWithItsLine)
{
    Flooded f("time", /*pingTimeout=*/2);
    ASSERT_TRUE(f.connect());
    ASSERT_TRUE(f.overfillSendQueue(15));
    ASSERT_TRUE(f.h.waitState(1, kClosed));
    EXPECT_TRUE(logContains(f.h.log, "Server of connection 1 has read nothing for 2 s while its send queue is full, "
                                   "shutting down connection 1..."));
    // The close was ours: neither the time-out nor the peer's end is reported.
    EXPECT_FALSE(logContains(f.h.log, "Server ping timeout"));
    EXPECT_FALSE(logContains(f.h.log, "remotely disconnected"));
    EXPECT_FALSE(logContains(f.h.log, "closed by this client"));
}

TEST(BackPressure, ClientShutdownSaysSoInsteadOfBlamingTheServer)
{
    Flooded f("unknown", /*pingTimeout=*/60);
    ASSERT_TRUE(f.connect());
    pumpFor(500);
    ASSERT_TRUE(f.h.shutdown());
    EXPECT_TRUE(logContains(f.h.log, "Connection 1 to 127.0.0.1:" + std::to_string(f.flood.port) +
                                       " closed by this client"));
    EXPECT_FALSE(logContains(f.h.log, "remotely disconnected"));
    // Tens of thousands of unknown messages, a handful of lines.
    EXPECT_LT(f.h.log.texts().size(), 30u);
}

// The client driver's requests (the kernel's) meet the same bound: at a full send queue the
// sender waits for room, and gives up only when the connection closes or the driver abandons
// the request; either way the request is handed back, not lost, so the kernel can be answered.
TEST(BackPressure, KernelRequestsWaitForSendRoomAndAreHandedBackAtTheClose)
{
    Flooded f("time", /*pingTimeout=*/60);
    ASSERT_TRUE(f.connect());
    ASSERT_TRUE(f.fillSendQueue(26));

    // Nothing ever makes room: a sender that did not wait would have queued its request.
    std::atomic<bool> abandon{false};
    MsgPtr abandoned = allocMessage(MSG_BULK_INT_TRANSFER, 13);
    bool sent = true;
    std::thread waiting([&] { sent = f.h.manager->sendToConnectionNow(1, abandoned, abandon); });
    abandon = true;
    waiting.join();
    EXPECT_FALSE(sent);
    EXPECT_TRUE(abandoned);

    std::atomic<bool> never{false};
    MsgPtr closed = allocMessage(MSG_BULK_INT_TRANSFER, 13);
    sent = true;
    std::thread closing([&] { sent = f.h.manager->sendToConnectionNow(1, closed, never); });
    f.h.closeConnection(1);
    ASSERT_TRUE(f.h.waitState(1, kClosed));
    closing.join();
    EXPECT_FALSE(sent);
    EXPECT_TRUE(closed);
}

// Two kernel requests wait at the bound when the connection closes. Each sender ends its hold
// and wakes the shutdown; the last one lets the shutdown go on and the manager delete the
// connection at once, so a sender that woke anyone after letting go of the lock would touch a
// deleted connection (ThreadSanitizer and AddressSanitizer see it).
TEST(BackPressure, SendersWaitingAtTheBoundLetGoOfTheConnectionBeforeItIsDeleted)
{
    Flooded f("time", /*pingTimeout=*/60);
    ASSERT_TRUE(f.connect());
    ASSERT_TRUE(f.fillSendQueue(27));

    std::atomic<bool> never{false};
    MsgPtr requests[2] = {allocMessage(MSG_BULK_INT_TRANSFER, 13), allocMessage(MSG_BULK_INT_TRANSFER, 13)};
    bool sent[2] = {true, true};
    std::thread senders[2];
    for (int i = 0; i < 2; ++i)
        senders[i] = std::thread([&, i] { sent[i] = f.h.manager->sendToConnectionNow(1, requests[i], never); });
    ASSERT_TRUE(pumpUntil([&] {
        int held = 0;
        f.withConnection([&](Connection& c) { held = c.heldSenders(); });
        return held == 2;
    }));
    f.h.closeConnection(1);
    ASSERT_TRUE(f.h.waitState(1, kClosed));
    // Deleted by now: the manager removes a connection as it handles its closed snapshot.
    EXPECT_TRUE(pumpUntil([&] { return !f.withConnection([](Connection&) {}); }));
    for (int i = 0; i < 2; ++i) {
        senders[i].join();
        EXPECT_FALSE(sent[i]);
        EXPECT_TRUE(requests[i]);
    }
}
