// Throughput of framed messages (sendMsg -> TCP loopback -> readMsg) against a raw relay of
// the same message bytes over the same kind of socket without framing. Both relays allocate
// and release one block per message on each side, as a producer and a consumer of messages
// do; what differs is the framing (sizes, compression, checks).
//
// Every case runs as several pairs of a framed run and a raw run back to back, so both see
// the same state of the machine; the closing table gives, per size and payload, the median
// MB/s of both, the median and the lowest ratio framed / raw of the pairs, and the "copy
// ratio" (stored frames copied into one buffer instead of written with one gathering call).
// Filter with --benchmark_filter=/4096/ and the like.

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
#include <lz4.h>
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

void relayFramed(benchmark::State& state, size_t total, Payload kind, bool contiguous)
{
    const auto message = makeMessage(total, kind);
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

void raw(benchmark::State& state, size_t total, Payload kind)
{
    const auto message = makeMessage(total, kind);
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

const std::vector<size_t> kSizes = {33, 385, 4096, 65536, 1 << 20};
// Loopback throughput swings with thread scheduling from run to run: each case runs as this
// many pairs of a framed run and a raw run right after each other, and the table gives the
// median of the pairs' ratios.
constexpr int kPairs = 7;

// The bytes LZ4 makes of a message, for the table's description of the payload.
size_t lz4Size(const std::vector<uint8_t>& message)
{
    std::vector<char> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(message.size()))));
    return static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(message.data()), out.data(),
                                                    static_cast<int>(message.size()), static_cast<int>(out.size())));
}

std::string caseName(size_t total, Payload kind)
{
    char text[64];
    std::snprintf(text, sizeof text, "%zu/%s", total, kPayloadNames[kind]);
    return text;
}

// Every case as kPairs pairs, each pair registered (and so run) back to back: framed, raw,
// and for stored frames the copying variant.
void registerPairs()
{
    for (size_t total : kSizes) {
        for (Payload kind : {Compressible, Random}) {
            const bool stored = kind == Random && total >= 4096;
            for (int pair = 0; pair < kPairs; ++pair) {
                const std::string suffix = "/" + caseName(total, kind) + "/pair:" + std::to_string(pair);
                benchmark::RegisterBenchmark(("framed" + suffix).c_str(), relayFramed, total, kind, false)
                    ->MinTime(0.3)
                    ->UseRealTime();
                benchmark::RegisterBenchmark(("raw" + suffix).c_str(), raw, total, kind)->MinTime(0.3)->UseRealTime();
                if (stored)
                    benchmark::RegisterBenchmark(("framed_contiguous" + suffix).c_str(), relayFramed, total, kind, true)
                        ->MinTime(0.3)
                        ->UseRealTime();
            }
        }
    }
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Prints what the console reporter prints and keeps the rates of every pair for the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            // "framed/4096/random/pair:3/min_time:0.300/real_time"
            const std::string name = run.benchmark_name();
            const size_t first = name.find('/');
            const size_t pairAt = name.find("/pair:");
            const std::string family = name.substr(0, first);
            const std::string which = name.substr(first + 1, pairAt - first - 1);
            const int pair = std::atoi(name.c_str() + pairAt + 6);
            table[which][pair][family] = run.counters.at("bytes_per_second");
        }
    }

    void printTable() const
    {
        std::printf("\nPayloads: random = bytes of a Mersenne Twister (LZ4 cannot shrink them); compressible = "
                    "one 64-byte log line\nrepeated after the header (LZ4 size below). Each ratio is framed / raw "
                    "of one pair run back to back;\nthe table gives the median of %d pairs and their lowest.\n",
                    kPairs);
        std::printf("\n%-20s %10s %12s %10s %7s %7s %11s\n", "message", "LZ4 size", "framed MB/s", "raw MB/s", "ratio",
                    "lowest", "copy ratio");
        for (size_t total : kSizes) {
            for (Payload kind : {Compressible, Random}) {
                const auto found = table.find(caseName(total, kind));
                if (found == table.end())
                    continue;
                std::vector<double> framed, raw, ratios, copyRatios;
                for (const auto& [pair, families] : found->second) {
                    const double f = rateOf(families, "framed");
                    const double r = rateOf(families, "raw");
                    const double c = rateOf(families, "framed_contiguous");
                    framed.push_back(f);
                    raw.push_back(r);
                    if (r > 0) {
                        ratios.push_back(f / r);
                        if (c > 0)
                            copyRatios.push_back(c / r);
                    }
                }
                std::printf("%8zu B %-11s %10zu %12.1f %10.1f %7.2f %7.2f", total, kPayloadNames[kind],
                            lz4Size(makeMessage(total, kind)), median(framed) / 1e6, median(raw) / 1e6,
                            median(ratios), ratios.empty() ? 0.0 : *std::min_element(ratios.begin(), ratios.end()));
                if (!copyRatios.empty())
                    std::printf(" %11.2f", median(copyRatios));
                std::printf("   (%zu pairs)\n", ratios.size());
            }
        }
    }

private:
    using Families = std::map<std::string, double>;

    static double rateOf(const Families& families, const std::string& family)
    {
        const auto found = families.find(family);
        return found == families.end() ? 0 : found->second;
    }

    // case -> pair -> family -> bytes per second
    std::map<std::string, std::map<int, Families>> table;
};

}  // namespace

int main(int argc, char** argv)
{
    return benchmarkMain(argc, argv, [] {
        registerPairs();
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.printTable();
    });
}
