#pragma once

// Builds DNS datagrams byte by byte for the multicast DNS tests, straight from the wire
// format: big-endian numbers, names as length-prefixed labels, compression pointers as two
// bytes 0xC0 | offset.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <arpa/inet.h>

struct DnsPacket {
    std::vector<uint8_t> b;

    size_t here() const { return b.size(); }
    DnsPacket& u8(int v)
    {
        b.push_back(uint8_t(v));
        return *this;
    }
    DnsPacket& u16(int v) { return u8(v >> 8).u8(v); }
    DnsPacket& u32(uint32_t v) { return u16(int(v >> 16)).u16(int(v & 0xFFFF)); }
    DnsPacket& bytes(const std::vector<uint8_t>& data)
    {
        b.insert(b.end(), data.begin(), data.end());
        return *this;
    }
    // Labels of a dotted name, without the terminating zero byte.
    DnsPacket& labels(const std::string& dotted)
    {
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos)
                dot = dotted.size();
            u8(int(dot - start));
            b.insert(b.end(), dotted.begin() + start, dotted.begin() + dot);
            start = dot + 1;
        }
        return *this;
    }
    DnsPacket& name(const std::string& dotted) { return labels(dotted).u8(0); }
    DnsPacket& pointer(size_t offset) { return u8(0xC0 | int(offset >> 8)).u8(int(offset & 0xFF)); }
    DnsPacket& header(int questions, int answers, int authorities, int additionals, int flags = 0x8400)
    {
        return u16(0).u16(flags).u16(questions).u16(answers).u16(authorities).u16(additionals);
    }
    DnsPacket& question(const std::string& dotted, int type = 12, int klass = 1)
    {
        return name(dotted).u16(type).u16(klass);
    }
    // Type, class, time to live, data length and data of a record whose name was just written.
    DnsPacket& rest(int type, const std::vector<uint8_t>& data, int klass = 0x8001)
    {
        return u16(type).u16(klass).u32(120).u16(int(data.size())).bytes(data);
    }
    DnsPacket& record(const std::string& owner, int type, const std::vector<uint8_t>& data, int klass = 0x8001)
    {
        return name(owner).rest(type, data, klass);
    }
};

inline std::vector<uint8_t> srvData(int port, const std::string& target)
{
    DnsPacket p;
    p.u16(0).u16(0).u16(port).name(target);
    return p.b;
}

inline std::vector<uint8_t> txtData(const std::string& first, const std::string& more = "")
{
    std::vector<uint8_t> d{uint8_t(first.size())};
    d.insert(d.end(), first.begin(), first.end());
    if (!more.empty()) {
        d.push_back(uint8_t(more.size()));
        d.insert(d.end(), more.begin(), more.end());
    }
    return d;
}

inline std::vector<uint8_t> ipData(const std::string& text)
{
    uint8_t a[16];
    if (inet_pton(AF_INET, text.c_str(), a) == 1)
        return std::vector<uint8_t>(a, a + 4);
    inet_pton(AF_INET6, text.c_str(), a);
    return std::vector<uint8_t>(a, a + 16);
}
