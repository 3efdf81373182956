#pragma once

// What a multicast DNS answer says about one server: the address of its host, the port of its
// service and the first TXT string, which carries the server's serial. Plain fixed-size texts,
// so a browse run fills them without allocating per record.

#include <cstdint>
#include <cstring>

struct MdnsAnswer {
    // Longest numeric IPv6 text (45) + "%" + interface name (15) + NUL fits.
    static constexpr size_t kAddressSize = 64;
    static constexpr size_t kMaxSerialLength = 37;

    char address4[kAddressSize];
    // A link-local address carries its interface as "%name".
    char address6[kAddressSize];
    uint16_t port;
    char serverSerial[kMaxSerialLength + 1];

    MdnsAnswer() { clear(); }
    void clear() { std::memset(this, 0, sizeof *this); }

    // The host to connect to: the IPv6 text when there is one and it is preferred or there is
    // no IPv4 text; otherwise the IPv4 text (empty when there is neither).
    const char* host(bool preferIpv6) const
    {
        if (address6[0] != '\0' && (preferIpv6 || address4[0] == '\0'))
            return address6;
        return address4;
    }
};
