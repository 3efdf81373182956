// Throughput of framed messages (sendMsg -> TCP loopback -> readMsg) against a raw relay of
// the same message bytes over the same kind of socket without framing, in the same run.
// Both relays allocate and release one block per message on each side, as a producer and a
// consumer of messages do; what differs is the framing (sizes, compression, checks).
//
// At the end a table gives, per size and payload kind, the median MB/s and messages/s of both
// relays and the ratio framed / raw ("copy ratio": stored frames copied into one buffer
// instead of written with one gathering call).

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "bench/BenchmarkMain.h"
#include "net/TCPTransport.h"
#include "app/UniqueFd.h"

namespace {

enum Payload { Compressible = 0, Random = 1 };
const char* const kPayloadNames[] = {"compressible", "random"};

std::vector<uint8_t> makeMessage(size_t total, Payload kind)
{
    std::vector<uint8_t> bytes(total, 0);
    auto* header = reinterpret_cast<MsgHeader*>(bytes.data());
    header->type = MSG_BULK_INT_TRANSFER_ACK;
    header->payloadLength = static_cast<uint32_t>(total - kMsgHeaderSize);
    if (kind == Random) {
        std::mt19937 generator(1);
        for (size_t i = kMsgHeaderSize; i < total; ++i)
            bytes[i] = static_cast<uint8_t>(generator());
    } else {
        static const char text[] = "device 0x1234 endpoint 2 bulk transfer of 512 bytes; status 0; ";
        for (size_t i = kMsgHeaderSize; i < total; ++i)
            bytes[i] = static_cast<uint8_t>(text[i % (sizeof text - 1)]);
    }
    return bytes;
}

MsgPtr copyOf(const std::vector<uint8_t>& bytes)
{
    MsgPtr message(static_cast<MsgHeader*>(std::malloc(bytes.size())));
    std::memcpy(message.get(), bytes.data(), bytes.size());
    return message;
}

// Sends stored frames from one contiguous buffer (sizes and message copied together) instead
// of gathering the sizes and the message in one write: the alternative the plain transport
// does not take, kept here so its cost stays visible.
class ContiguousTransport : public TCPTransport {
public:
    using TCPTransport::TCPTransport;

protected:
    bool canGather() const override { return false; }
};

// A connected TCP loopback pair: the client side made by TCPTransport::connect, the server
// side accepted from a listener.
struct LoopbackPair {
    explicit LoopbackPair(bool contiguous = false)
    {
        UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener.get(), 1);
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
        const int port = ntohs(address.sin_port);
        if (contiguous)
            sender = std::make_unique<ContiguousTransport>(-1, nullptr, "127.0.0.1", port, false);
        else
            sender = std::make_unique<TCPTransport>(-1, nullptr, "127.0.0.1", port, false);
        if (sender->connect() != "")
            std::abort();
        receiver = std::make_unique<TCPTransport>(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC), nullptr,
                                                  "127.0.0.1", 0, false);
        sender->setConnection(&senderFlags);
        receiver->setConnection(&receiverFlags);
    }
    // Ends the sender, which may be blocked in a write, without a report.
    void stop(std::thread& writer)
    {
        senderFlags.readerFinished = true;
        receiver->close();
        sender->close();
        writer.join();
    }

    ConnectionFlags senderFlags;
    ConnectionFlags receiverFlags;
    std::unique_ptr<TCPTransport> sender;
    std::unique_ptr<TCPTransport> receiver;
};

void relayFramed(benchmark::State& state, bool contiguous)
{
    const size_t total = static_cast<size_t>(state.range(0));
    const auto message = makeMessage(total, static_cast<Payload>(state.range(1)));
    LoopbackPair pair(contiguous);
    std::thread writer([&] {
        std::vector<uint8_t> sendBuffer;
        for (;;) {
            MsgPtr outgoing = copyOf(message);
            if (!pair.sender->sendMsg(outgoing, sendBuffer))
                return;
        }
    });
    for (auto _ : state) {
        MsgPtr incoming = pair.receiver->readMsg();
        if (!incoming || msgTotalLength(incoming.get()) != total)
            state.SkipWithError("message lost");
        benchmark::DoNotOptimize(incoming.get());
    }
    pair.stop(writer);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void framed(benchmark::State& state)
{
    relayFramed(state, false);
}

void framed_contiguous(benchmark::State& state)
{
    relayFramed(state, true);
}

void raw(benchmark::State& state)
{
    const size_t total = static_cast<size_t>(state.range(0));
    const auto message = makeMessage(total, static_cast<Payload>(state.range(1)));
    LoopbackPair pair;
    const int out = pair.sender->getSocket();
    const int in = pair.receiver->getSocket();
    std::atomic<bool> stopping{false};
    std::thread writer([&] {
        while (!stopping) {
            MsgPtr outgoing = copyOf(message);
            const auto* bytes = reinterpret_cast<const uint8_t*>(outgoing.get());
            for (size_t done = 0; done < total;) {
                const ssize_t written = ::send(out, bytes + done, total - done, MSG_NOSIGNAL);
                if (written <= 0)
                    return;
                done += static_cast<size_t>(written);
            }
        }
    });
    for (auto _ : state) {
        MsgPtr incoming(static_cast<MsgHeader*>(std::malloc(total)));
        auto* bytes = reinterpret_cast<uint8_t*>(incoming.get());
        for (size_t done = 0; done < total;) {
            const ssize_t got = ::recv(in, bytes + done, total - done, MSG_WAITALL);
            if (got <= 0) {
                state.SkipWithError("stream ended");
                break;
            }
            done += static_cast<size_t>(got);
        }
        benchmark::DoNotOptimize(bytes);
    }
    stopping = true;
    pair.stop(writer);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

const std::vector<int64_t> kSizes = {33, 385, 4096, 65536, 1 << 20};

// Loopback throughput swings with thread scheduling from run to run; the table uses the
// median of several runs.
void repeat(benchmark::internal::Benchmark* benchmark)
{
    benchmark->MinTime(0.3)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
}

void sizesAndPayloads(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames({"bytes", "random"});
    for (int64_t size : kSizes)
        for (int64_t payload : {Compressible, Random})
            benchmark->Args({size, payload});
    repeat(benchmark);
}

// Random payloads travel stored: the only frames where gathering and copying differ.
void storedSizes(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames({"bytes", "random"});
    for (int64_t size : {4096, 65536, 1 << 20})
        benchmark->Args({size, Random});
    repeat(benchmark);
}

BENCHMARK(framed)->Apply(sizesAndPayloads);
BENCHMARK(framed_contiguous)->Apply(storedSizes);
BENCHMARK(raw)->Apply(sizesAndPayloads);

// Prints what the console reporter prints and keeps the rates for the closing table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
                continue;
            const std::string family = run.benchmark_name().substr(0, run.benchmark_name().find('/'));
            Rate& rate = table[describe(run.run_name.args)][family];
            rate.bytes = run.counters.at("bytes_per_second");
            rate.messages = run.counters.at("items_per_second");
        }
    }

    void printTable() const
    {
        std::printf("\n%-21s %12s %12s %12s %12s %7s %11s\n", "message", "framed MB/s", "raw MB/s",
                    "framed msg/s", "raw msg/s", "ratio", "copy ratio");
        for (const auto& [name, families] : table) {
            const Rate framed = rateOf(families, "framed");
            const Rate raw = rateOf(families, "raw");
            const Rate copied = rateOf(families, "framed_contiguous");
            std::printf("%-21s %12.1f %12.1f %12.0f %12.0f %7.2f", name.c_str(), framed.bytes / 1e6,
                        raw.bytes / 1e6, framed.messages, raw.messages, ratio(framed, raw));
            if (copied.bytes > 0)
                std::printf(" %11.2f", ratio(copied, raw));
            std::printf("\n");
        }
    }

private:
    struct Rate {
        double bytes = 0;
        double messages = 0;
    };
    using Families = std::map<std::string, Rate>;

    static Rate rateOf(const Families& families, const std::string& family)
    {
        const auto found = families.find(family);
        return found == families.end() ? Rate{} : found->second;
    }
    static double ratio(const Rate& framed, const Rate& raw) { return raw.bytes > 0 ? framed.bytes / raw.bytes : 0; }

    // "bytes:65536/random:1" -> "65536 B random", sortable by size.
    static std::string describe(const std::string& args)
    {
        const size_t colon = args.find(':');
        const size_t slash = args.find('/');
        const long bytes = std::strtol(args.c_str() + colon + 1, nullptr, 10);
        const bool random = args.substr(slash + 1) == "random:1";
        char text[64];
        std::snprintf(text, sizeof text, "%8ld B %s", bytes, random ? kPayloadNames[Random] : kPayloadNames[Compressible]);
        return text;
    }

    std::map<std::string, Families> table;
};

}  // namespace

int main(int argc, char** argv)
{
    return benchmarkMain(argc, argv, [] {
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.printTable();
    });
}
