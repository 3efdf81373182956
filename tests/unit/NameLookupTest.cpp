// The name lookup that a close can walk away from, against a name server of the test's own on
// 127.0.0.1:53 of a private network namespace, which answers only when the test says so.

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "DnsPacket.h"
#include "IsolatedNetwork.h"
#include "TlsTestSupport.h"
#include "app/UniqueFd.h"
#include "net/NameLookup.h"
#include "net/TCPTransport.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

constexpr int kPatienceMs = 60000;
// Two tries of 5 s: what a lookup would wait for this server if nothing ended it.
const char* const kResolvConf = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
// Two tries of 30 s (the resolver's longest): no lookup gives up before the test answers it,
// however slow the machine.
const char* const kPatientResolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";

struct Query {
    std::vector<uint8_t> bytes;
    sockaddr_in from{};
    // The question's name, dotted.
    std::string name;
    // Where the question (name, type, class) ends, and its type.
    size_t questionEnd = 0;
    int type = 0;
};

// Each query that reaches 127.0.0.1:53 is the test's to answer or to ignore.
class TestNameServer {
public:
    TestNameServer() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    bool isBound() const { return bound; }

    // The next query with a readable question; false when none came within timeoutMs.
    bool next(Query& query, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd entry{fd.get(), POLLIN, 0};
            if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1)
                return false;
            query.bytes.assign(512, 0);
            socklen_t length = sizeof query.from;
            const ssize_t got = ::recvfrom(fd.get(), query.bytes.data(), query.bytes.size(), 0,
                                           reinterpret_cast<sockaddr*>(&query.from), &length);
            if (got < 12)
                continue;
            query.bytes.resize(static_cast<size_t>(got));
            size_t at = 12;
            query.name.clear();
            while (at < query.bytes.size() && query.bytes[at] != 0) {
                const size_t length = query.bytes[at];
                if (at + 1 + length <= query.bytes.size())
                    query.name.append(query.name.empty() ? "" : ".")
                        .append(query.bytes.begin() + at + 1, query.bytes.begin() + at + 1 + length);
                at += 1 + length;
            }
            if (at + 5 > query.bytes.size())
                continue;
            query.type = query.bytes[at + 1] << 8 | query.bytes[at + 2];
            query.questionEnd = at + 5;
            return true;
        }
    }

    // The address for a question of type A, no record for any other.
    void answer(const Query& query, const std::string& ipv4)
    {
        const bool a = query.type == 1;
        DnsPacket reply;
        reply.u8(query.bytes[0]).u8(query.bytes[1]).u16(0x8180).u16(1).u16(a ? 1 : 0).u16(0).u16(0);
        reply.bytes(std::vector<uint8_t>(query.bytes.begin() + 12, query.bytes.begin() + query.questionEnd));
        if (a)
            reply.pointer(12).rest(1, ipData(ipv4), 1);
        ::sendto(fd.get(), reply.b.data(), reply.b.size(), 0, reinterpret_cast<const sockaddr*>(&query.from),
                 sizeof query.from);
    }

private:
    UniqueFd fd;
    bool bound = false;
};

addrinfo streamHints()
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    return hints;
}

std::vector<std::string> ipv4Addresses(const addrinfo* found)
{
    std::vector<std::string> texts;
    for (; found; found = found->ai_next) {
        if (found->ai_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
        texts.push_back(text);
    }
    return texts;
}

// Threads of this process whose name is one of names.
int threadsNamed(const std::vector<std::string>& names)
{
    int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return -1;
    while (const dirent* task = ::readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && std::find(names.begin(), names.end(), name) != names.end())
            ++count;
    }
    ::closedir(tasks);
    return count;
}

// Threads of this process still inside a lookup: those that count against the bound.
int lookupThreads()
{
    return threadsNamed({"name lookup"});
}

// Waits until no lookup thread of this process is left, not even one on its way out; false
// when one still was after the test's patience.
bool noLookupThreadsLeft()
{
    const std::vector<std::string> names{"name lookup", "lookup ended"};
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (threadsNamed(names) != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return threadsNamed(names) == 0;
}

std::string inResolverNetwork(const std::function<void()>& body, const char* resolvConf = kResolvConf)
{
    IsolatedNetwork network;
    network.etcFiles["/etc/resolv.conf"] = resolvConf;
    network.etcFiles["/etc/nsswitch.conf"] = "hosts: files dns\n";
    network.etcFiles["/etc/hosts"] = "127.0.0.1 localhost\n";
    return network.run(body);
}

TEST(NameLookup, AnAnsweredNameGivesItsAddressesAndANumericOneNeedsNoServer)
{
    const std::string failure = inResolverNetwork([] {
        TestNameServer server;
        ASSERT_TRUE(server.isBound());
        NameLookup lookup;
        NameLookup::Result result;
        std::thread asker([&] { result = lookup.resolve("hub.portvane.test", "17602", streamHints()); });
        Query query;
        // A and AAAA: each gets its answer.
        for (int answered = 0; answered < 2 && server.next(query, kPatienceMs); ++answered)
            server.answer(query, "192.0.2.7");
        asker.join();
        EXPECT_EQ(result.outcome, NameLookup::Outcome::kAnswered);
        ASSERT_EQ(result.status, 0) << gai_strerror(result.status);
        EXPECT_EQ(ipv4Addresses(result.addresses.get()), std::vector<std::string>{"192.0.2.7"});
        EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(result.addresses->ai_addr)->sin_port), 17602);

        const NameLookup::Result numeric = lookup.resolve("192.0.2.8", "4000", streamHints());
        EXPECT_EQ(numeric.outcome, NameLookup::Outcome::kAnswered);
        ASSERT_EQ(numeric.status, 0);
        EXPECT_EQ(ipv4Addresses(numeric.addresses.get()), std::vector<std::string>{"192.0.2.8"});
        EXPECT_FALSE(server.next(query, 0)) << "a numeric address was asked of the name server";
    });
    if (!failure.empty())
        GTEST_SKIP() << failure;
}

// What the connection's close relies on: it does not wait for the name server, and the
// thread that still waits cleans up after itself once its answer comes.
TEST(NameLookup, ACancelEndsTheWaitAtOnceAndTheLateAnswerIsFreed)
{
    const std::string failure = inResolverNetwork([] {
        TestNameServer server;
        ASSERT_TRUE(server.isBound());
        {
            NameLookup lookup;
            NameLookup::Result result;
            std::atomic<bool> returned{false};
            std::thread asker([&] {
                result = lookup.resolve("slow.portvane.test", "17602", streamHints());
                returned.store(true);
            });
            Query query;
            ASSERT_TRUE(server.next(query, kPatienceMs));
            EXPECT_FALSE(returned.load());
            const auto cancelled = Clock::now();
            lookup.cancel();
            asker.join();
            // Far below the lookup's own 10 s.
            EXPECT_LT(msSince(cancelled), 3000);
            EXPECT_EQ(result.outcome, NameLookup::Outcome::kCancelled);
            EXPECT_FALSE(result.addresses);
            EXPECT_EQ(lookup.resolve("other.portvane.test", "17602", streamHints()).outcome,
                      NameLookup::Outcome::kCancelled);
            EXPECT_GE(lookupThreads(), 1);
            // The answer comes after the waiter (and here its lookup object) has gone.
            server.answer(query, "192.0.2.7");
            while (server.next(query, 200))
                server.answer(query, "192.0.2.7");
        }
        ASSERT_TRUE(noLookupThreadsLeft()) << "the lookup never ended";
    });
    if (!failure.empty())
        GTEST_SKIP() << failure;
#if defined(__SANITIZE_ADDRESS__)
    // Here, on the main thread once the test's other threads have ended. Our compiler's leak
    // checker finds a thread's stack by its thread id and keeps the record of every joinable
    // thread after it ends; once the system hands an old id to a new thread, that thread's
    // stack is read by the old record and what only it holds is reported as leaked. The main
    // thread's id is the only one never handed out again.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the late answer was not freed";
#endif
}

// What the connection's close, the removal of its server and the exit wait for: a transport's
// close ends a connect that waits for its name, plain or TLS.
TEST(NameLookup, ACloseEndsAPlainOrTlsConnectThatWaitsForItsName)
{
    ASSERT_TRUE(TestCertificates::get().ok()) << "openssl could not make the test certificates";
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        const std::string failure = inResolverNetwork([tls] {
            TestNameServer server;
            ASSERT_TRUE(server.isBound());
            TlsSettings settings;
            TCPTransport transport(-1, &settings, "slow.portvane.test", 17602, tls);
            wxString result;
            std::thread connecting([&] { result = transport.connect(); });
            Query query;
            EXPECT_TRUE(server.next(query, kPatienceMs)) << "no lookup reached the name server";
            const auto closed = Clock::now();
            transport.close();
            connecting.join();
            EXPECT_LT(msSince(closed), 3000);
            EXPECT_EQ(result.ToStdString(), "Could not connect to slow.portvane.test:17602");
            EXPECT_TRUE(transport.isClosed());
        });
        if (!failure.empty())
            GTEST_SKIP() << failure;
    }
}

// Lookups that wait in resolve on threads of their own until they are cancelled, which every
// one of them is before the test's end, passed or failed.
class WaitingLookups {
public:
    ~WaitingLookups() { cancelAll(); }

    void start(const std::string& host)
    {
        lookups.push_back(std::make_unique<NameLookup>());
        NameLookup* lookup = lookups.back().get();
        askers.emplace_back([lookup, host] { lookup->resolve(host.c_str(), "17602", streamHints()); });
    }

    void cancelAll()
    {
        for (const auto& lookup : lookups)
            lookup->cancel();
        for (std::thread& asker : askers)
            asker.join();
        askers.clear();
    }

private:
    std::vector<std::unique_ptr<NameLookup>> lookups;
    std::vector<std::thread> askers;
};

// The test's name server with what it has heard: queries wait, kept by name, until the test
// answers that name; from then on the name's later queries (its other question, a retry) are
// answered as they come.
class Listening {
public:
    explicit Listening(TestNameServer& server) : server(server) {}

    // Takes queries until each of names has been heard; false when the patience ran out.
    bool hear(const std::vector<std::string>& names)
    {
        const auto allHeard = [&] {
            for (const std::string& name : names)
                if (kept.count(name) == 0 && answers.count(name) == 0)
                    return false;
            return true;
        };
        const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (!allHeard() && Clock::now() < deadline)
            take(200);
        return allHeard();
    }

    void answer(const std::string& name, const std::string& ipv4)
    {
        answers[name] = ipv4;
        for (const Query& query : kept[name])
            server.answer(query, ipv4);
        kept.erase(name);
    }

    // Takes one query if one comes within timeoutMs, and answers it if its name was.
    void take(int timeoutMs)
    {
        Query query;
        if (!server.next(query, timeoutMs))
            return;
        const auto answered = answers.find(query.name);
        if (answered != answers.end())
            server.answer(query, answered->second);
        else
            kept[query.name].push_back(query);
    }

    // Answers every name, heard or still to come, until no lookup thread is left; false when
    // one still was after the test's patience.
    bool answerUntilNoLookupThreads()
    {
        while (!kept.empty())
            answer(kept.begin()->first, "192.0.2.7");
        const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (lookupThreads() != 0 && Clock::now() < deadline) {
            Query query;
            if (server.next(query, 20))
                server.answer(query, "192.0.2.7");
        }
        return lookupThreads() == 0;
    }

private:
    TestNameServer& server;
    std::map<std::string, std::vector<Query>> kept;
    std::map<std::string, std::string> answers;
};

std::string hungName(int number)
{
    return "hung-" + std::to_string(number) + ".portvane.test";
}

// The bound is the process's: lookups that hang fill it, a cancel does not give a place back
// (its thread still waits for the name server), a thread that ends does.
TEST(NameLookup, BeyondTheBoundALookupFailsAtOnceUntilALookupThreadEnds)
{
    ASSERT_TRUE(TestCertificates::get().ok()) << "openssl could not make the test certificates";
    const std::string failure = inResolverNetwork(
        [] {
            constexpr int kBound = NameLookup::kMaxLiveLookups;
            // Earlier tests may have left lookups behind; they end on their own.
            ASSERT_TRUE(noLookupThreadsLeft()) << "an earlier lookup never ended";
            TestNameServer server;
            ASSERT_TRUE(server.isBound());
            Listening listening(server);
            WaitingLookups waiting;
            std::vector<std::string> names;
            for (int number = 0; number < kBound; ++number) {
                names.push_back(hungName(number));
                waiting.start(names.back());
            }
            ASSERT_TRUE(listening.hear(names)) << "not every lookup reached the name server";

            // A lookup past the bound returns without asking: the server answers nothing, so
            // a lookup that asked would still be waiting.
            NameLookup over;
            EXPECT_EQ(over.resolve("over.portvane.test", "17602", streamHints()).outcome,
                      NameLookup::Outcome::kTooMany);
            const std::string refused = "Could not look up over.portvane.test:17602: " + std::to_string(kBound) +
                                        " name lookups are already under way, the most allowed at once";
            for (const bool tls : {false, true}) {
                SCOPED_TRACE(tls ? "TLS" : "plain");
                TlsSettings settings;
                TCPTransport transport(-1, &settings, "over.portvane.test", 17602, tls);
                EXPECT_EQ(transport.connect().ToStdString(), refused);
            }
            // A numeric address needs no thread, so the bound does not touch it.
            EXPECT_EQ(over.resolve("192.0.2.8", "4000", streamHints()).status, 0);

            waiting.cancelAll();
            EXPECT_EQ(lookupThreads(), kBound);
            EXPECT_EQ(over.resolve("over.portvane.test", "17602", streamHints()).outcome,
                      NameLookup::Outcome::kTooMany);

            // One answered lookup ends its thread, which gives its place to the next. The
            // place comes back a moment after the answer, so the next one asks until it is let
            // through.
            listening.answer(hungName(0), "192.0.2.7");
            NameLookup::Result freed;
            int refusals = 0;
            std::atomic<bool> asked{false};
            std::thread asker([&] {
                const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
                for (;;) {
                    freed = over.resolve("freed.portvane.test", "17602", streamHints());
                    if (freed.outcome != NameLookup::Outcome::kTooMany || Clock::now() >= deadline)
                        break;
                    ++refusals;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                asked.store(true);
            });
            const bool through = listening.hear({"freed.portvane.test"});
            listening.answer("freed.portvane.test", "192.0.2.9");
            while (!asked.load())
                listening.take(20);
            asker.join();
            ASSERT_TRUE(through) << "no lookup got through after " << refusals << " refusals";
            EXPECT_EQ(freed.outcome, NameLookup::Outcome::kAnswered);
            EXPECT_EQ(ipv4Addresses(freed.addresses.get()), std::vector<std::string>{"192.0.2.9"});

            EXPECT_TRUE(listening.answerUntilNoLookupThreads()) << "the lookups never ended";
        },
        kPatientResolvConf);
    if (!failure.empty())
        GTEST_SKIP() << failure;
}

}  // namespace
