// The ceiling of the fast device server (RamDiskServer): a client that speaks to it directly
// over TCP loopback with our framing, one Bulk-Only command at a time (queue depth 1), as the
// kernel's usb-storage driver does: command block, data, status. Whatever the real client and
// kernel reach later, the server alone allows this much.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstring>
#include <random>
#include <thread>

#include "bench/BenchmarkMain.h"
#include "bench/RamDiskServer.h"
#include "net/ConnectionFlags.h"
#include "net/TCPTransport.h"

namespace {

// A benchmark client that talks straight to RamDiskServer over loopback TCP with the transport's
// framing, one mass-storage command at a time. Constructing a DirectClient starts the server's
// accept loop on its own thread, connects, and runs the handshake before any transfer is timed.
// Each transfer is three bulk round trips in order (command block out, data, status in), and each
// waits for its acknowledgement, so queue depth stays at 1. Every benchmark builds a fresh client
// and disk for its run.
constexpr uint32_t kAddress = 7;
constexpr size_t kDiskSize = 64 * 1024 * 1024;

class DirectClient {
public:
    DirectClient() : server(kDiskSize, kAddress)
    {
        const int port = server.listenOn(0);
        acceptor = std::thread(&RamDiskServer::run, &server);
        transport = std::make_unique<TCPTransport>(-1, nullptr, "127.0.0.1", port, false);
        transport->setConnection(&flags);
        if (transport->connect() != "")
            std::abort();
        // The handshake sends three messages, so sequence is 3 when the first transfer starts.
        send(allocMessage(MSG_CLIENT_HELLO, 128));
        expect(MSG_SERVER_HELLO);
        send(allocMessage(MSG_CLIENT_READY, 0));
        expect(MSG_DEVICE_INFO);
        MsgPtr use = allocMessage(MSG_USE_DEVICE, 0);
        use->deviceAddress = kAddress;
        send(std::move(use));
        expect(MSG_DEVICE_BIND_ACK);
        expect(MSG_DEVICE_INFO);
    }
    ~DirectClient()
    {
        flags.readerFinished = flags.writerFinished = true;
        transport->close();
        server.stop();
        acceptor.join();
    }

    void send(MsgPtr message)
    {
        // Incremented before each send, so requestIds start at 1 and never repeat within a client.
        message->requestId = ++sequence;
        if (!transport->sendMsg(message, sendBuffer))
            std::abort();
    }
    MsgPtr expect(uint8_t type)
    {
        MsgPtr reply = transport->readMsg();
        if (!reply || reply->type != type)
            std::abort();
        return reply;
    }
    MsgPtr bulk(uint8_t endpoint, uint32_t length, const uint8_t* out)
    {
        // The payload is 13 bytes of fields plus, for OUT only, the data. The length sits at
        // offset 9 in host byte order, so a 31-byte command block makes a 44-byte payload.
        MsgPtr request = allocMessage(MSG_BULK_INT_TRANSFER, 13 + (out ? length : 0));
        request->deviceAddress = kAddress;
        request->transferTimeout = 3000;
        uint8_t* p = msgPayload(request.get());
        p[0] = endpoint;
        p[5] = 3;
        std::memcpy(p + 9, &length, 4);
        if (out)
            std::memcpy(p + 13, out, length);
        send(std::move(request));
        return expect(MSG_BULK_INT_TRANSFER_ACK);
    }
    // One READ(10) or WRITE(10) of count blocks at lba: CBW, data, CSW.
    bool transfer(bool read, uint32_t lba, uint16_t count, const uint8_t* out)
    {
        // Bytes not set below stay zero. The tag at 4 copies sequence before the command's own
        // send, so it is one less than that message's requestId. The LBA at 17–20 and the count at
        // 22–23 are big-endian: lba 0x00012345 gives 00 01 23 45.
        uint8_t cbw[31] = {0x55, 0x53, 0x42, 0x43};
        const uint32_t length = count * 512u;
        std::memcpy(cbw + 4, &sequence, 4);
        std::memcpy(cbw + 8, &length, 4);
        cbw[12] = read ? 0x80 : 0;
        cbw[14] = 10;
        cbw[15] = read ? 0x28 : 0x2A;
        cbw[17] = lba >> 24, cbw[18] = lba >> 16, cbw[19] = lba >> 8, cbw[20] = lba;
        cbw[22] = count >> 8, cbw[23] = count;
        bulk(0x02, 31, cbw);
        MsgPtr data = read ? bulk(0x81, length, nullptr) : bulk(0x02, length, out);
        MsgPtr status = bulk(0x81, 13, nullptr);
        // Acknowledgement payloads carry 4 bytes before the device's data. A good status is
        // therefore 17 bytes with a zero last byte, and a 128 KiB read must return 131076 bytes.
        return status->payloadLength == 17 && msgPayload(status.get())[16] == 0 &&
               (!read || data->payloadLength == 4 + length);
    }

    RamDiskServer server;
    std::thread acceptor;
    ConnectionFlags flags;
    std::unique_ptr<TCPTransport> transport;
    std::vector<uint8_t> sendBuffer;
    uint32_t sequence = 0;
};

void sequential(benchmark::State& state, bool read)
{
    DirectClient client;
    // 128 KiB gives 256 blocks and 1 MiB gives 2048, both within uint16_t.
    const uint16_t blocks = uint16_t(state.range(0) / 512);
    std::vector<uint8_t> out(state.range(0), 0x5A);
    uint32_t lba = 0;
    for (auto _ : state) {
        if (!client.transfer(read, lba, blocks, out.data()))
            state.SkipWithError("transfer failed");
        // The disk holds 131072 blocks. Wrapping modulo 131072 − blocks keeps lba + blocks within
        // the disk, for example modulo 129024 for 1 MiB runs.
        lba = (lba + blocks) % (kDiskSize / 512 - blocks);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void SequentialRead(benchmark::State& state) { sequential(state, true); }
void SequentialWrite(benchmark::State& state) { sequential(state, false); }

void RandomRead4KiB(benchmark::State& state)
{
    DirectClient client;
    std::mt19937 generator(3);
    // Picks one of 16384 aligned 4 KiB slots. Multiplying by 8 gives its first 512-byte block.
    std::uniform_int_distribution<uint32_t> place(0, kDiskSize / 4096 - 1);
    for (auto _ : state)
        if (!client.transfer(true, place(generator) * 8, 8, nullptr))
            state.SkipWithError("transfer failed");
    state.SetItemsProcessed(int64_t(state.iterations()));
}

} // namespace

BENCHMARK(SequentialRead)->Arg(128 * 1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SequentialWrite)->Arg(128 * 1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RandomRead4KiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    return benchmarkMain(argc, argv, [] { benchmark::RunSpecifiedBenchmarks(); });
}
