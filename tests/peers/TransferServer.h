#pragma once

// A server that answers USB transfers at once, for the driver's stress tests and benchmarks,
// where the Python protocol server would be the bottleneck. Written from the wire format, not
// from the client's code:
//
//   frame    u32 compressedSize (0: stored), u32 uncompressedSize, then the message stored or
//            as one LZ4 block (little-endian sizes). This server sends every frame stored.
//   message  u8 type | u32 transferTimeout | 12 reserved | u64 requestId | u32 deviceAddress |
//            u32 payloadLength | payload
//   session  client hello (0) -> server hello (1: version 8 at 0, name at 1, serial at 129,
//            uuid at 168, major/minor/revision at 184..186, host name at 188, interface at
//            444; 724 bytes) -> client ready (9); pings (10) answered with ping replies (11).
//   devices  use request (25) -> bind acknowledgement (39: s32 1, u8 speed, 65,553 bytes of
//            descriptors, name and a zero byte); stop using (35) -> unbind acknowledgement
//            (7: s32 0).
//   transfers control (13: u32 ep, u32 flags, setup[8], OUT data) -> 14 (setup, s32 status,
//            u32 actual, IN data); bulk/interrupt (18: u32 ep, u8 flags, u32 pipe, u32 length,
//            OUT data) -> 19 (s32 result, IN data); clear halt (26) -> 27 and abort (30) -> 31
//            (s32 status 0); isochronous (36 or 77: u32 ep, u8 flags, u32 length, u32 start
//            frame, u32 k, k x {u32 length, 0, 0}, OUT data) -> 37 (s32 result, u32 errors,
//            u32 start frame, k x {u32 length, u32 actual, s32 status}, slots).
//
// IN data are a pattern of the device address, the request id and the byte's index
// (patternByte), so a test can tell whose data reached a device; a lying server's are 0xEE
// (answerWith). One thread per client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <lz4.h>

#include "SocketIo.h"

class TransferServer {
public:
    using Bytes = std::vector<uint8_t>;

    static uint8_t patternByte(uint32_t address, uint64_t requestId, size_t index)
    {
        return static_cast<uint8_t>(address * 131 + requestId * 7 + index);
    }

    // The device's bind acknowledgement carries these (speed byte, descriptor area, name);
    // set the area before the first use request.
    std::atomic<uint8_t> speed{2};
    Bytes descriptors;
    using RequestHook = std::function<bool(uint8_t type, uint32_t address, uint64_t requestId)>;
    // Called with every request before it is answered (any thread of the server); false keeps
    // the answer back until releaseWithheld.
    void setOnRequest(RequestHook hook)
    {
        std::lock_guard<std::mutex> lock(hookLock);
        onRequest = std::move(hook);
    }

    // From now on requests of requestType are answered with a reply of replyType instead,
    // well formed for the request (its request id and device, as many data bytes as it asked
    // for, all 0xEE): a server that lies about what it answers. 0 ends the lie.
    void answerWith(uint8_t requestType, uint8_t replyType) { lies[requestType] = replyType; }

    // Sends every answer kept back so far.
    void releaseWithheld()
    {
        std::vector<std::pair<int, Bytes>> due;
        {
            std::lock_guard<std::mutex> lock(withheldLock);
            due.swap(withheld);
        }
        for (auto& [fd, reply] : due)
            send(fd, reply);
    }

    // serial: what the server hello announces (one per server: a client keeps one connection
    // per serial).
    explicit TransferServer(std::string serial = "TRANSFER-1") : serial(std::move(serial))
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 16) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        acceptor = std::thread([this] { acceptLoop(); });
    }
    ~TransferServer()
    {
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        if (acceptor.joinable())
            acceptor.join();
        {
            std::lock_guard<std::mutex> lock(clientsLock);
            for (int fd : clientSockets)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : clients)
            t.join();
        for (int fd : clientSockets)
            ::close(fd);
        ::close(listener);
    }

    int port = 0;
    std::atomic<uint64_t> answered{0};

private:
    void acceptLoop()
    {
        while (!stopping) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard<std::mutex> lock(clientsLock);
            clientSockets.push_back(fd);
            clients.emplace_back([this, fd] { serve(fd); });
        }
    }

    static uint32_t le32(const uint8_t* p) { return uint32_t{p[0]} | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
    static void putLe32(uint8_t* p, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<uint8_t>(v >> (8 * i));
    }

    // One message, whole; empty when the stream ended or broke.
    static Bytes readMessage(int fd)
    {
        uint8_t sizes[8];
        if (!peer::readAll(fd, sizes, 8))
            return {};
        const uint32_t compressed = le32(sizes);
        const uint32_t uncompressed = le32(sizes + 4);
        if (uncompressed < 33 || uncompressed > 0x3200000 || compressed > 0x3200000)
            return {};
        Bytes message(uncompressed);
        if (compressed == 0)
            return peer::readAll(fd, message.data(), uncompressed) ? message : Bytes{};
        Bytes block(compressed);
        if (!peer::readAll(fd, block.data(), compressed))
            return {};
        const int out = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                            reinterpret_cast<char*>(message.data()), static_cast<int>(compressed),
                                            static_cast<int>(uncompressed));
        return out == static_cast<int>(uncompressed) ? message : Bytes{};
    }

    static Bytes newMessage(uint8_t type, uint64_t requestId, uint32_t address, size_t payloadLength)
    {
        Bytes m(33 + payloadLength, 0);
        m[0] = type;
        std::memcpy(&m[17], &requestId, 8);
        putLe32(&m[25], address);
        putLe32(&m[29], static_cast<uint32_t>(payloadLength));
        return m;
    }

    static bool send(int fd, const Bytes& message)
    {
        uint8_t sizes[8];
        putLe32(sizes, 0);
        putLe32(sizes + 4, static_cast<uint32_t>(message.size()));
        iovec pieces[2] = {{sizes, 8}, {const_cast<uint8_t*>(message.data()), message.size()}};
        msghdr header{};
        header.msg_iov = pieces;
        header.msg_iovlen = 2;
        size_t left = 8 + message.size();
        while (left > 0) {
            const ssize_t sent = ::sendmsg(fd, &header, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            left -= static_cast<size_t>(sent);
            size_t done = static_cast<size_t>(sent);
            while (header.msg_iovlen > 0 && done >= header.msg_iov->iov_len) {
                done -= header.msg_iov->iov_len;
                ++header.msg_iov;
                --header.msg_iovlen;
            }
            if (header.msg_iovlen > 0) {
                header.msg_iov->iov_base = static_cast<uint8_t*>(header.msg_iov->iov_base) + done;
                header.msg_iov->iov_len -= done;
            }
        }
        return true;
    }

    // The pattern is a ramp of bytes starting at patternByte(address, requestId, 0): copied
    // from a table, so a large reply costs no more than copying it.
    static void fillPattern(uint8_t* to, size_t count, uint32_t address, uint64_t requestId)
    {
        static const std::array<uint8_t, 512> ramp = [] {
            std::array<uint8_t, 512> r{};
            for (size_t i = 0; i < r.size(); ++i)
                r[i] = static_cast<uint8_t>(i);
            return r;
        }();
        const uint8_t start = patternByte(address, requestId, 0);
        for (size_t done = 0; done < count;) {
            const size_t piece = std::min<size_t>(count - done, 256);
            std::memcpy(to + done, ramp.data() + start, piece);
            done += piece;
        }
    }

    Bytes answer(const Bytes& request)
    {
        const uint8_t type = request[0];
        uint64_t requestId;
        std::memcpy(&requestId, &request[17], 8);
        const uint32_t address = le32(&request[25]);
        const uint8_t* p = request.data() + 33;
        const size_t payload = request.size() - 33;
        switch (type) {
        case 0: {  // client hello
            Bytes hello = newMessage(1, 0, 0, 724);
            uint8_t* h = hello.data() + 33;
            h[0] = 8;
            std::memcpy(h + 1, "Transfer Server", 15);
            std::memcpy(h + 129, serial.data(), std::min<size_t>(serial.size(), 36));
            for (int i = 0; i < 16; ++i)
                h[168 + i] = static_cast<uint8_t>(0x40 + i);
            h[184] = 6, h[185] = 1, h[186] = 0;
            std::memcpy(h + 188, "transfers", 9);
            std::memcpy(h + 444, "lo", 2);
            return hello;
        }
        case 10:
            return newMessage(11, 0, 0, 0);
        case 25: {
            Bytes ack = newMessage(39, 0, address, 5 + 65553 + 5);
            putLe32(&ack[33], 1);
            ack[37] = speed;
            std::memcpy(&ack[38], descriptors.data(), std::min<size_t>(descriptors.size(), 65553));
            std::memcpy(&ack[38 + 65553], "Disk", 4);
            return ack;
        }
        case 35:
            return newMessage(7, 0, address, 4);
        case 13: {
            if (payload < 16)
                return {};
            const uint16_t wLength = static_cast<uint16_t>(p[14] | p[15] << 8);
            const bool in = p[8] & 0x80;
            const size_t n = in ? wLength : payload - 16;
            Bytes ack = newMessage(14, requestId, address, 16 + (in ? n : 0));
            std::memcpy(&ack[33], p + 8, 8);
            putLe32(&ack[45], static_cast<uint32_t>(n));
            if (in)
                fillPattern(&ack[49], n, address, requestId);
            return ack;
        }
        case 18: {
            if (payload < 13)
                return {};
            const bool in = p[0] & 0x80;
            const uint32_t length = le32(p + 9);
            const size_t n = in ? length : payload - 13;
            Bytes ack = newMessage(19, requestId, address, 4 + (in ? n : 0));
            putLe32(&ack[33], static_cast<uint32_t>(n));
            if (in)
                fillPattern(&ack[37], n, address, requestId);
            return ack;
        }
        case 26:
            return newMessage(27, requestId, address, 4);
        case 30:
            return newMessage(31, requestId, address, 4);
        case 36:
        case 77: {
            if (payload < 17)
                return {};
            const bool in = p[0] & 0x80;
            const uint32_t packets = le32(p + 13);
            if (payload < 17 + size_t{packets} * 12)
                return {};
            size_t slots = 0;
            for (uint32_t i = 0; i < packets; ++i)
                slots += le32(p + 17 + 12 * i);
            Bytes ack = newMessage(37, requestId, address, 12 + size_t{packets} * 12 + (in ? slots : 0));
            uint8_t* a = ack.data() + 33;
            putLe32(a, static_cast<uint32_t>(slots));
            size_t at = 0;
            for (uint32_t i = 0; i < packets; ++i) {
                const uint32_t length = le32(p + 17 + 12 * i);
                putLe32(a + 12 + 12 * i, length);
                putLe32(a + 16 + 12 * i, length);
                if (in)
                    fillPattern(a + 12 + 12 * packets + at, length, address, requestId + at);
                at += length;
            }
            return ack;
        }
        default:
            return {};
        }
    }

    // The reply of type replyType to request, whatever kind of request it is.
    static Bytes wrongKindReply(uint8_t replyType, const Bytes& request)
    {
        uint64_t requestId;
        std::memcpy(&requestId, &request[17], 8);
        const uint32_t address = le32(&request[25]);
        const uint8_t* p = request.data() + 33;
        const size_t payload = request.size() - 33;
        // The bytes the request asks for, and its isochronous packet lengths.
        size_t n = 0;
        std::vector<uint32_t> packets;
        if (request[0] == 13 && payload >= 16)
            n = static_cast<uint16_t>(p[14] | p[15] << 8);
        else if (request[0] == 18 && payload >= 13)
            n = le32(p + 9);
        else if ((request[0] == 36 || request[0] == 77) && payload >= 17)
            for (uint32_t i = 0; i < le32(p + 13) && 17 + 12 * (i + 1) <= payload; ++i) {
                packets.push_back(le32(p + 17 + 12 * i));
                n += packets.back();
            }
        switch (replyType) {
        case 14: {
            Bytes ack = newMessage(14, requestId, address, 16 + n);
            if (request[0] == 13)
                std::memcpy(&ack[33], p + 8, 8);
            putLe32(&ack[45], static_cast<uint32_t>(n));
            std::fill(ack.begin() + 49, ack.end(), 0xEE);
            return ack;
        }
        case 19: {
            Bytes ack = newMessage(19, requestId, address, 4 + n);
            putLe32(&ack[33], static_cast<uint32_t>(n));
            std::fill(ack.begin() + 37, ack.end(), 0xEE);
            return ack;
        }
        case 37: {
            if (packets.empty())
                packets.push_back(static_cast<uint32_t>(n));
            const size_t k = packets.size();
            Bytes ack = newMessage(37, requestId, address, 12 + 12 * k + n);
            for (size_t i = 0; i < k; ++i) {
                putLe32(&ack[45 + 12 * i], packets[i]);
                putLe32(&ack[49 + 12 * i], packets[i]);
            }
            std::fill(ack.begin() + 45 + static_cast<long>(12 * k), ack.end(), 0xEE);
            return ack;
        }
        default:
            return newMessage(replyType, requestId, address, 4);
        }
    }

    void serve(int fd)
    {
        for (;;) {
            const Bytes request = readMessage(fd);
            if (request.empty())
                return;
            uint64_t requestId;
            std::memcpy(&requestId, &request[17], 8);
            RequestHook hook;
            {
                std::lock_guard<std::mutex> lock(hookLock);
                hook = onRequest;
            }
            const bool now = !hook || hook(request[0], le32(&request[25]), requestId);
            const uint8_t lie = lies[request[0]];
            const Bytes reply = lie ? wrongKindReply(lie, request) : answer(request);
            if (!now) {
                std::lock_guard<std::mutex> lock(withheldLock);
                withheld.emplace_back(fd, reply);
            } else if (!reply.empty()) {
                if (!send(fd, reply))
                    return;
                ++answered;
            }
        }
    }

    std::string serial;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::mutex withheldLock;
    std::vector<std::pair<int, Bytes>> withheld;
    std::mutex hookLock;
    RequestHook onRequest;
    std::array<std::atomic<uint8_t>, 256> lies{};
    std::thread acceptor;
    std::mutex clientsLock;
    std::vector<int> clientSockets;
    std::vector<std::thread> clients;
};
