#pragma once

// Reads the servers out of one multicast DNS datagram. Transport-free: it gets bytes and
// gives MdnsAnswer records, so tests and the fuzzer drive it directly.
//
// A DNS-SD answer ties its records together by name: the SRV record of an instance
// ("<instance>.<service type>.local") names the port and a target host, the TXT record of the
// same instance carries the serial, and the A and AAAA records of the target host carry its
// addresses. Records are matched that way (names compared without regard to ASCII case), so two
// servers answering in one datagram give two answers and never mix. Only SRV records of the
// browsed service type count.
//
// Datagram layout (big-endian): a 12-byte header (id, flags, question, answer, authority and
// additional counts), the questions (name, type, class), then the records of the three
// sections, each: name, u16 type, u16 class, u32 time to live, u16 data length, data.
//
// Damage ends the walk: whatever was read before it still counts. A record of a known type
// whose data has the wrong size is ignored, as is an address that no server can have
// (unspecified, loopback, multicast, broadcast).
//
// Threads: one parser belongs to one browse run (or one test); it is not shared.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/MdnsAnswer.h"
#include "net/MdnsName.h"

class MdnsAnswerParser {
public:
    static constexpr uint16_t kTypeA = 1;
    static constexpr uint16_t kTypeTxt = 16;
    static constexpr uint16_t kTypeAaaa = 28;
    static constexpr uint16_t kTypeSrv = 33;
    static constexpr size_t kHeaderSize = 12;

    // serviceType as browsed, such as "_dudiz._tcp".
    explicit MdnsAnswerParser(const std::string& serviceType);
    // False when the service type does not form a valid name; such a parser finds nothing.
    bool isValid() const { return valid; }

    // Parses one datagram. interfaceName names the interface it arrived on (empty when not
    // known) and scopes link-local IPv6 addresses; without it such an address is not used.
    // The result holds one answer per server instance, each with a port and an address.
    const std::vector<MdnsAnswer>& parse(const uint8_t* data, size_t length, const char* interfaceName);

    // Why the last datagram was not read to its end; empty when it was.
    const std::string& lastError() const { return error; }

private:
    struct SrvRecord {
        MdnsName owner;
        MdnsName target;
        uint16_t port;
    };
    struct TxtRecord {
        MdnsName owner;
        char serial[MdnsAnswer::kMaxSerialLength + 1];
    };
    struct AddressRecord {
        MdnsName owner;
        uint16_t type;
        uint8_t address[16];
    };

    void reset();
    bool skipQuestion(const uint8_t* data, size_t length, size_t& offset);
    bool walkRecord(const uint8_t* data, size_t length, size_t& offset);
    void takeRecord(const uint8_t* data, size_t length, const MdnsName& owner, uint16_t type,
                    size_t dataOffset, size_t dataLength);
    void takeSrv(const uint8_t* data, size_t length, const MdnsName& owner, size_t dataOffset, size_t dataLength);
    void takeTxt(const uint8_t* data, const MdnsName& owner, size_t dataOffset, size_t dataLength);
    void takeAddress(const uint8_t* data, const MdnsName& owner, uint16_t type, size_t dataOffset, size_t dataLength);
    void collectAnswers(const char* interfaceName);
    bool fillAddress(const MdnsName& host, uint16_t type, const char* interfaceName, MdnsAnswer& answer) const;

    MdnsName serviceName;
    bool valid;
    std::string error;
    std::vector<SrvRecord> srvRecords;
    std::vector<TxtRecord> txtRecords;
    std::vector<AddressRecord> addressRecords;
    std::vector<MdnsAnswer> answers;
    MdnsName scratch;
};
