/*
 * Walks one multicast DNS datagram in a single pass. parse resets all state, checks the header and
 * skips at most one question. walkRecord then reads each record's name into scratch and hands
 * class-IN records to the take methods, which keep SRV, TXT and address records in separate lists.
 * collectAnswers joins these lists by name, using the last SRV of each instance, the latest A and
 * AAAA of its target and the latest TXT of the instance. Damage stops the walk, but collectAnswers
 * still runs on whatever was kept. The returned vector is reused, so the reference holds only
 * until the next parse.
 */
#include "net/MdnsAnswerParser.h"

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>

#include "net/MdnsQuery.h"

namespace {

constexpr size_t kRecordFixedSize = 10; // type, class, time to live, data length
constexpr uint16_t kClassIn = 1;

uint16_t readU16(const uint8_t* p)
{
    // Network byte order: the first byte is the high one.
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

std::string describe(const char* what, size_t offset, size_t value)
{
    char text[128];
    std::snprintf(text, sizeof text, "%s at offset %zu (value %zu)", what, offset, value);
    return text;
}

// An address that no server on the link can have: 0.0.0.0/8, loopback, multicast, the
// reserved block and the broadcast address.
bool isUsableIpv4(const uint8_t* a)
{
    // Every first byte from 224 up is multicast, reserved or broadcast. Any 0.x or 127.x address
    // is rejected by its first byte alone.
    return a[0] != 0 && a[0] != 127 && a[0] < 224;
}

bool isUsableIpv6(const uint8_t* a)
{
    static const uint8_t unspecified[16] = {};
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t v4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a, unspecified, 16) == 0 || std::memcmp(a, loopback, 16) == 0)
        return false;
    // ff00::/8 is multicast.
    if (a[0] == 0xFF)
        return false;
    if (std::memcmp(a, v4MappedPrefix, 12) == 0)
        return isUsableIpv4(a + 12);
    return true;
}

bool isLinkLocalIpv6(const uint8_t* a)
{
    // fe80::/10: the first byte is 0xFE and the top two bits of the second are 10, so fe80 to
    // febf.
    return a[0] == 0xFE && (a[1] & 0xC0) == 0x80;
}

} // namespace

MdnsAnswerParser::MdnsAnswerParser(const std::string& serviceType)
{
    // When the query name is not a valid name, valid is false and every parse returns an empty
    // result.
    valid = serviceName.assign(MdnsQuery::queryName(serviceType));
}

void MdnsAnswerParser::reset()
{
    // Cleared on every parse, so lastError and the answers describe only the latest datagram.
    error.clear();
    srvRecords.clear();
    txtRecords.clear();
    addressRecords.clear();
    answers.clear();
}

const std::vector<MdnsAnswer>& MdnsAnswerParser::parse(const uint8_t* data, size_t length, const char* interfaceName)
{
    reset();
    // A null or empty datagram gives no answers and leaves error empty.
    if (!valid || data == nullptr || length == 0)
        return answers;
    if (length < kHeaderSize) {
        error = describe("header cut off", 0, length);
        return answers;
    }
    // Question count at offset 4; the answer, authority and additional counts at 6, 8 and 10.
    uint16_t questions = readU16(data + 4);
    // The sum of three 16-bit counts cannot overflow; each record takes at least 11 bytes, so
    // the walk ends at the datagram's end long before a forged count does.
    uint32_t records = uint32_t(readU16(data + 6)) + readU16(data + 8) + readU16(data + 10);
    if (questions > 1) {
        error = describe("more than one question", 4, questions);
        return answers;
    }
    size_t offset = kHeaderSize;
    if (questions == 1 && !skipQuestion(data, length, offset))
        return answers;
    for (uint32_t i = 0; i < records; ++i) {
        if (!walkRecord(data, length, offset))
            break;
    }
    // A null interface name is treated as empty, so link-local IPv6 addresses are then dropped.
    collectAnswers(interfaceName ? interfaceName : "");
    return answers;
}

bool MdnsAnswerParser::skipQuestion(const uint8_t* data, size_t length, size_t& offset)
{
    size_t end = 0;
    if (!scratch.read(data, length, offset, end, error))
        return false;
    // read only succeeds with end at most length, so this subtraction cannot wrap. A question has
    // 4 fixed bytes: type and class.
    if (length - end < 4) {
        error = describe("question cut off", end, length);
        return false;
    }
    offset = end + 4;
    return true;
}

bool MdnsAnswerParser::walkRecord(const uint8_t* data, size_t length, size_t& offset)
{
    size_t end = 0;
    if (!scratch.read(data, length, offset, end, error))
        return false;
    if (length - end < kRecordFixedSize) {
        error = describe("record header cut off", end, length - end);
        return false;
    }
    uint16_t type = readU16(data + end);
    uint16_t klass = readU16(data + end + 2);
    // The time to live, at offsets 4 to 7, is not needed.
    uint16_t dataLength = readU16(data + end + 8);
    size_t dataOffset = end + kRecordFixedSize;
    // Comparing against the room left, not against dataOffset plus dataLength, means no sum can
    // overflow.
    if (dataLength > length - dataOffset) {
        error = describe("record data runs past the datagram", dataOffset, dataLength);
        return false;
    }
    // The top bit of the class is multicast DNS's cache-flush flag.
    if ((klass & 0x7FFF) == kClassIn)
        takeRecord(data, length, scratch, type, dataOffset, dataLength);
    // Records of other classes and types are stepped over by their data length just the same.
    offset = dataOffset + dataLength;
    return true;
}

void MdnsAnswerParser::takeRecord(const uint8_t* data, size_t length, const MdnsName& owner, uint16_t type,
                                  size_t dataOffset, size_t dataLength)
{
    switch (type) {
    case kTypeSrv:
        takeSrv(data, length, owner, dataOffset, dataLength);
        break;
    case kTypeTxt:
        takeTxt(data, owner, dataOffset, dataLength);
        break;
    case kTypeA:
    case kTypeAaaa:
        takeAddress(data, owner, type, dataOffset, dataLength);
        break;
    default:
        break;
    }
}

void MdnsAnswerParser::takeSrv(const uint8_t* data, size_t length, const MdnsName& owner, size_t dataOffset,
                               size_t dataLength)
{
    // Priority, weight, port, then the target name, which must end inside the record.
    if (dataLength < 7 || !owner.isBelow(serviceName))
        return;
    SrvRecord record;
    size_t end = 0;
    std::string targetError;
    // The target is read against the whole datagram, since its compression pointers may point
    // before the record. end must still fall within the record's data.
    if (!record.target.read(data, length, dataOffset + 6, end, targetError) || end > dataOffset + dataLength)
        return;
    record.owner = owner;
    record.port = readU16(data + dataOffset + 4);
    srvRecords.push_back(record);
}

void MdnsAnswerParser::takeTxt(const uint8_t* data, const MdnsName& owner, size_t dataOffset, size_t dataLength)
{
    if (dataLength < 1)
        return;
    // Only the first character-string counts: a length byte followed by that many bytes of text.
    size_t stringLength = data[dataOffset];
    if (1 + stringLength > dataLength)
        return;
    TxtRecord record;
    record.owner = owner;
    // Longer strings are cut off: a 40-byte string keeps its first 37 bytes.
    size_t kept = stringLength < MdnsAnswer::kMaxSerialLength ? stringLength : MdnsAnswer::kMaxSerialLength;
    std::memcpy(record.serial, data + dataOffset + 1, kept);
    record.serial[kept] = '\0';
    txtRecords.push_back(record);
}

void MdnsAnswerParser::takeAddress(const uint8_t* data, const MdnsName& owner, uint16_t type, size_t dataOffset,
                                   size_t dataLength)
{
    size_t expected = type == kTypeA ? 4 : 16;
    if (dataLength != expected)
        return;
    const uint8_t* address = data + dataOffset;
    if (type == kTypeA ? !isUsableIpv4(address) : !isUsableIpv6(address))
        return;
    AddressRecord record;
    record.owner = owner;
    record.type = type;
    std::memset(record.address, 0, sizeof record.address);
    std::memcpy(record.address, address, expected);
    addressRecords.push_back(record);
}

bool MdnsAnswerParser::fillAddress(const MdnsName& host, uint16_t type, const char* interfaceName,
                                   MdnsAnswer& answer) const
{
    // A later record replaces an earlier one, so look from the end.
    for (auto it = addressRecords.rbegin(); it != addressRecords.rend(); ++it) {
        if (it->type != type || it->owner != host)
            continue;
        if (type == kTypeA)
            return inet_ntop(AF_INET, it->address, answer.address4, sizeof answer.address4) != nullptr;
        bool linkLocal = isLinkLocalIpv6(it->address);
        // Without its interface a link-local address cannot be reached.
        if (linkLocal && interfaceName[0] == '\0')
            continue;
        if (!inet_ntop(AF_INET6, it->address, answer.address6, sizeof answer.address6))
            return false;
        if (linkLocal) {
            size_t used = std::strlen(answer.address6);
            // Appends the scope as "%name", for example "fe80::1%eth0".
            int written = std::snprintf(answer.address6 + used, sizeof answer.address6 - used, "%%%s", interfaceName);
            // When the scope does not fit, the half-written text is cleared and an earlier record
            // is tried.
            if (written < 0 || size_t(written) >= sizeof answer.address6 - used) {
                answer.address6[0] = '\0';
                continue;
            }
        }
        return true;
    }
    return false;
}

void MdnsAnswerParser::collectAnswers(const char* interfaceName)
{
    for (size_t i = 0; i < srvRecords.size(); ++i) {
        const SrvRecord& srv = srvRecords[i];
        bool replacedLater = false;
        // Only the last SRV record of each instance counts. An earlier one is skipped when a later
        // one has the same owner.
        for (size_t j = i + 1; j < srvRecords.size() && !replacedLater; ++j)
            replacedLater = srvRecords[j].owner == srv.owner;
        if (replacedLater || srv.port == 0)
            continue;
        MdnsAnswer answer;
        answer.port = srv.port;
        bool hasAddress = fillAddress(srv.target, kTypeA, interfaceName, answer);
        // Written so that the AAAA lookup runs even when an A address was found, giving the answer
        // both texts.
        hasAddress = fillAddress(srv.target, kTypeAaaa, interfaceName, answer) || hasAddress;
        if (!hasAddress)
            continue;
        // With no TXT record for the instance, the serial stays empty from the answer's
        // construction.
        for (auto it = txtRecords.rbegin(); it != txtRecords.rend(); ++it) {
            if (it->owner == srv.owner) {
                std::memcpy(answer.serverSerial, it->serial, sizeof answer.serverSerial);
                break;
            }
        }
        answers.push_back(answer);
    }
}
