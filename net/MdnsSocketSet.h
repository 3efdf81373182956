#pragma once

// The query sockets of one multicast DNS browse run: one UDP socket per IPv4 interface
// address, joined to the group 224.0.0.251 on that address and bound to an ephemeral port, so
// responders answer it by unicast. Every socket is non-blocking and close-on-exec and is
// closed with the set.
//
// Threads: a set belongs to the browse thread that opened it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <net/if.h>
#include <sys/types.h>

class MdnsSocketSet {
public:
    static constexpr size_t kMaxSockets = 32;
    static constexpr uint16_t kMdnsPort = 5353;
    static constexpr const char* kMdnsGroup = "224.0.0.251";

    MdnsSocketSet() = default;
    MdnsSocketSet(const MdnsSocketSet&) = delete;
    MdnsSocketSet& operator=(const MdnsSocketSet&) = delete;
    ~MdnsSocketSet();

    // Opens a socket for every usable IPv4 interface address (127.0.0.1 excluded), at most
    // kMaxSockets. False only when the interface list cannot be read.
    bool open();
    size_t size() const { return sockets.size(); }

    // Sends the query from every socket to the group; a socket that cannot send still listens.
    void sendQuery(const std::vector<uint8_t>& query);
    // Waits at most timeoutMs for datagrams, or for wakeFd (when not -1) to become readable.
    // readable receives the indexes of the sockets that have a datagram, in the order opened.
    void wait(int timeoutMs, int wakeFd, std::vector<size_t>& readable);
    // Receives one datagram from a socket: its length, or -1 when nothing was received.
    // interfaceName receives the name of the interface it arrived on (empty when unknown).
    ssize_t receive(size_t index, uint8_t* buffer, size_t capacity, char (&interfaceName)[IF_NAMESIZE]);

private:
    struct Socket {
        int fd;
        char interfaceName[IF_NAMESIZE];
    };

    bool openOne(const struct sockaddr* address, const char* interfaceName);
    void closeAll();

    std::vector<Socket> sockets;
};
