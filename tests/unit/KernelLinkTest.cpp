// A device's kernel socket as its writers share it: up to three threads write one device's
// replies, and each may wait for that device at most one write limit in all, from the moment
// it asked to write, its wait behind the others included.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "app/UniqueFd.h"
#include "driver/KernelLink.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Outcome {
    KernelLink::WriteResult result;
    milliseconds took{0};
};

// One write of bytes, timed from the moment it asks for the link.
Outcome timedWrite(KernelLink& link, std::vector<uint8_t>& bytes, const KernelLink::Send& send = ::sendmsg)
{
    iovec piece{bytes.data(), bytes.size()};
    const auto asked = Clock::now();
    Outcome outcome;
    outcome.result = link.write(&piece, 1, send);
    outcome.took = std::chrono::duration_cast<milliseconds>(Clock::now() - asked);
    return outcome;
}

// A link on one end of a local stream socket pair; the test holds the kernel's end.
struct LinkPair {
    KernelLink link;
    UniqueFd kernel;

    explicit LinkPair(milliseconds limit)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        link.adopt(fds[0], limit);
        kernel.reset(fds[1]);
    }

    // Reads exactly count bytes from the kernel's end.
    bool drain(size_t count)
    {
        std::vector<uint8_t> sink(65536);
        while (count > 0) {
            const ssize_t got = ::recv(kernel.get(), sink.data(), std::min(count, sink.size()), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            count -= static_cast<size_t>(got);
        }
        return true;
    }

    bool readable(int timeoutMs)
    {
        pollfd entry{kernel.get(), POLLIN, 0};
        return ::poll(&entry, 1, timeoutMs) == 1;
    }
};

} // namespace

// A writer that finds another on the link counts its limit from then, not from its turn. The
// first writer's reply is taken only after half its limit, all at once, so it finishes in time;
// the second then finds a kernel that takes nothing. From its turn it would wait one and a
// half limits in all (the fault this guards against); from its asking it waits one.
TEST(KernelLink, AWriterBehindAnotherHasOneLimitFromItsAsking)
{
    const milliseconds limit(2000);
    // One and a quarter limits: a slack of half a second each way, for a machine under load.
    const milliseconds bound = limit + limit / 4;
    LinkPair pair(limit);
    ASSERT_TRUE(pair.kernel.valid());
    std::vector<uint8_t> first(1 << 20, 0xA1);
    std::vector<uint8_t> second(1 << 20, 0xB2);
    auto firstWriter = std::async(std::launch::async, [&] { return timedWrite(pair.link, first); });
    // Once its bytes arrive, the first writer holds the link and waits for room.
    ASSERT_TRUE(pair.readable(kPatienceMs));
    auto secondWriter = std::async(std::launch::async, [&] { return timedWrite(pair.link, second); });
    std::this_thread::sleep_for(limit / 2);
    ASSERT_TRUE(pair.drain(first.size()));
    const Outcome a = firstWriter.get();
    const Outcome b = secondWriter.get();
    EXPECT_EQ(a.result.error, 0);
    EXPECT_LT(a.took.count(), bound.count());
    EXPECT_NE(b.result.error, 0);
    EXPECT_LT(b.took.count(), bound.count()) << "the second writer's wait, in ms";
    // The second reply is in the stream part way: nothing more may follow it.
    std::vector<uint8_t> third(64, 0xC3);
    EXPECT_EQ(timedWrite(pair.link, third).result.error, EBADF);
}

// A writer whose turn does not come within its limit (the writer ahead holds the link without
// ever finding the socket full, here held in its send) gives up at its limit as if the kernel
// had not taken its reply, and the link refuses every later write: its device is ended.
TEST(KernelLink, AWriterWhoseTurnDoesNotComeWithinItsLimitCutsTheLink)
{
    const milliseconds limit(1000);
    LinkPair pair(limit);
    ASSERT_TRUE(pair.kernel.valid());
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool reached = false;
        bool open = false;
    } gate;
    const KernelLink::Send heldSend = [&](int socket, const msghdr* message, int flags) {
        std::unique_lock<std::mutex> lock(gate.lock);
        gate.reached = true;
        gate.changed.notify_all();
        gate.changed.wait(lock, [&] { return gate.open; });
        return ::sendmsg(socket, message, flags);
    };
    std::vector<uint8_t> first(64, 0xA1);
    std::vector<uint8_t> second(64, 0xB2);
    auto firstWriter = std::async(std::launch::async, [&] { return timedWrite(pair.link, first, heldSend); });
    {
        std::unique_lock<std::mutex> lock(gate.lock);
        ASSERT_TRUE(gate.changed.wait_for(lock, milliseconds(kPatienceMs), [&] { return gate.reached; }));
    }
    auto secondWriter = std::async(std::launch::async, [&] { return timedWrite(pair.link, second); });
    // The first writer is let go after four limits at the latest: a second writer that waits
    // for its turn without a limit returns only after that.
    const bool returned = secondWriter.wait_for(limit * 4) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> lock(gate.lock);
        gate.open = true;
    }
    gate.changed.notify_all();
    const Outcome b = secondWriter.get();
    EXPECT_TRUE(returned);
    EXPECT_EQ(b.result.error, EAGAIN);
    EXPECT_TRUE(b.result.cut);
    EXPECT_LT(b.took.count(), (limit * 2).count());
    // The first writer's reply goes out whole; nothing after it.
    EXPECT_EQ(firstWriter.get().result.error, 0);
    std::vector<uint8_t> third(64, 0xC3);
    EXPECT_EQ(timedWrite(pair.link, third).result.error, EBADF);
    EXPECT_TRUE(pair.drain(first.size()));
    EXPECT_FALSE(pair.readable(0));
}

// A writer that asks while another writes back to back gets the socket right after the write
// in progress: the busy writer's next write asked after it and waits behind it. (Handing the
// socket to whichever writer takes the lock first lets the one that has just finished take it
// again before the one it woke, round after round, until the waiting one's limit passes and
// its device is ended while the kernel keeps up.) The busy writer's send holds each round's
// write until the other is in line, so every round tests the same interleaving.
TEST(KernelLink, WritersAreServedInTheOrderTheyAsked)
{
    const milliseconds limit(300);
    LinkPair pair(limit);
    ASSERT_TRUE(pair.kernel.valid());
    std::thread kernel([&] { pair.drain(SIZE_MAX); });

    struct Rounds {
        std::mutex lock;
        std::condition_variable changed;
        bool armed = false;
        bool holding = false;
        // Writes of the busy writer that had the socket, all told, and when the other asked.
        uint64_t busyTurns = 0;
        uint64_t turnsWhenAsked = 0;
        bool stop = false;
        int busyError = 0;
    } rounds;
    std::thread busy([&] {
        std::vector<uint8_t> reply(64 << 10, 0xA1);
        while (true) {
            bool first = true;
            const KernelLink::Send send = [&](int socket, const msghdr* message, int flags) {
                if (first) {
                    first = false;
                    std::unique_lock<std::mutex> lock(rounds.lock);
                    ++rounds.busyTurns;
                    if (rounds.armed) {
                        rounds.armed = false;
                        rounds.holding = true;
                        rounds.changed.notify_all();
                        lock.unlock();
                        const auto patience = Clock::now() + milliseconds(kPatienceMs);
                        while (pair.link.writersInLine() < 2 && Clock::now() < patience)
                            std::this_thread::sleep_for(milliseconds(1));
                        lock.lock();
                        rounds.turnsWhenAsked = rounds.busyTurns;
                    }
                }
                return ::sendmsg(socket, message, flags);
            };
            iovec piece{reply.data(), reply.size()};
            const int error = pair.link.write(&piece, 1, send).error;
            std::lock_guard<std::mutex> lock(rounds.lock);
            rounds.busyError = error;
            if (error != 0 || rounds.stop)
                return;
        }
    });

    std::vector<uint8_t> reply(48, 0xB2);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        {
            std::unique_lock<std::mutex> lock(rounds.lock);
            rounds.armed = true;
            rounds.holding = false;
            if (!rounds.changed.wait_for(lock, milliseconds(kPatienceMs), [&] { return rounds.holding; })) {
                ADD_FAILURE() << "the busy writer never came round, error " << rounds.busyError;
                break;
            }
        }
        uint64_t turnsAtAnswer = 0;
        bool first = true;
        const KernelLink::Send send = [&](int socket, const msghdr* message, int flags) {
            if (first) {
                first = false;
                std::lock_guard<std::mutex> lock(rounds.lock);
                turnsAtAnswer = rounds.busyTurns;
            }
            return ::sendmsg(socket, message, flags);
        };
        const Outcome answer = timedWrite(pair.link, reply, send);
        std::lock_guard<std::mutex> lock(rounds.lock);
        EXPECT_EQ(answer.result.error, 0) << "cut after " << answer.took.count() << " ms";
        // At most the busy writer's write in progress went out before it.
        EXPECT_EQ(turnsAtAnswer, rounds.turnsWhenAsked) << "overtaken by the busy writer's later writes";
        if (answer.result.error != 0)
            break;
    }
    {
        std::lock_guard<std::mutex> lock(rounds.lock);
        rounds.stop = true;
    }
    busy.join();
    EXPECT_EQ(rounds.busyError, 0);
    ::shutdown(pair.kernel.get(), SHUT_RDWR);
    kernel.join();
}
