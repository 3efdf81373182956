#pragma once

// The DNS-SD browse question sent by a multicast DNS lookup run: one PTR question for the
// service type in ".local.", asking for a unicast answer.
//
// Layout, all numbers big-endian:
//   0  u16 transaction id 0       6  u16 answer count 0
//   2  u16 flags 0 (query)        8  u16 authority count 0
//   4  u16 question count 1      10  u16 additional count 0
//  12  the name as labels (length byte, bytes), then a zero byte
//  12+n  u16 type 12 (PTR)   14+n  u16 class 0x8001 (IN, unicast response wanted)

#include <cstdint>
#include <string>
#include <vector>

class MdnsQuery {
public:
    static constexpr uint16_t kTypePtr = 12;
    static constexpr uint16_t kClassInUnicastResponse = 0x8001;

    // The question for serviceType (such as "_dudiz._tcp") followed by ".local.". False, with
    // out empty, when the type does not form a valid name.
    static bool build(const std::string& serviceType, std::vector<uint8_t>& out);
    // "_dudiz._tcp" gives "_dudiz._tcp.local.".
    static std::string queryName(const std::string& serviceType);
};
