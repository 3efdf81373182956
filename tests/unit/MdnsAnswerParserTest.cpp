/*
 * Feeds hand-built DNS datagrams to MdnsAnswerParser and checks which servers it reports, then
 * checks the browse query MdnsQuery builds. DnsPacket appends header, question, names, compression
 * pointers and records to its byte buffer b, and the helpers here assemble common shapes from it.
 * Each Case pairs a description with a datagram factory, the expected "host port serial" strings,
 * and the IPv6 preference and interface name passed to the parser. run parses one case and formats
 * its answers. The cases cover section placement, address choice and filtering, name matching,
 * compression limits, and truncated or inflated input.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DnsPacket.h"
#include "net/MdnsAnswerParser.h"
#include "net/MdnsQuery.h"

namespace {

// Standard DNS record type codes for the records built here.
constexpr int A = 1, TXT = 16, AAAA = 28, SRV = 33, PTR = 12;
const std::string kType = "_dudiz._tcp.local";
const std::string kInstance = "Hub One._dudiz._tcp.local";

// The shape avahi answers a browse with: the question repeated, the PTR answer, and the SRV,
// TXT and address records of the instance as additional records.
DnsPacket browseAnswer(const std::string& instance, const std::string& host, const std::string& address,
                       int port, const std::string& serial)
{
    DnsPacket p;
    // Counts: one question, one answer, no authority records and three additional records,
    // matching the four records added below.
    p.header(1, 1, 0, 3).question(kType);
    // PTR data is just the encoded instance name, so it is built in its own packet and its bytes
    // are used.
    DnsPacket ptr;
    ptr.name(instance);
    p.record(kType, PTR, ptr.b);
    p.record(instance, SRV, srvData(port, host));
    p.record(instance, TXT, txtData(serial));
    // A colon marks an IPv6 address, which goes in an AAAA record; anything else goes in an A
    // record.
    p.record(host, address.find(':') == std::string::npos ? A : AAAA, ipData(address));
    return p;
}

std::vector<uint8_t> srvAndAddresses(const std::vector<std::string>& addresses, int port = 17602)
{
    DnsPacket p;
    // The answer count is the SRV record plus one record per address, all owned by the SRV target
    // hub.local.
    p.header(0, int(1 + addresses.size()), 0, 0).record(kInstance, SRV, srvData(port, "hub.local"));
    for (const auto& a : addresses)
        p.record("hub.local", a.find(':') == std::string::npos ? A : AAAA, ipData(a));
    return p.b;
}

// An instance name of n one-letter labels below the service type.
std::string deepInstance(int labels)
{
    std::string name;
    for (int i = 0; i < labels; ++i)
        name += "x.";
    // deepInstance(61) gives 61 labels plus _dudiz, _tcp and local, so 64 labels in all.
    return name + kType;
}

std::vector<uint8_t> pointerChain(int pointers)
{
    // The host name sits at the start; then a chain of pointers each pointing at the one
    // before, the last of which the SRV target uses.
    DnsPacket p;
    p.header(0, 2, 0, 0);
    size_t hostAt = p.here();
    p.record("hub.local", A, ipData("10.1.2.3"));
    // With pointers = 16, the loop adds 15 filler records, and the SRV target adds one more
    // pointer. Resolving the target therefore follows 16 pointers back to hub.local.
    size_t previous = hostAt;
    for (int i = 1; i < pointers; ++i) {
        size_t at = p.here();
        p.pointer(previous).rest(PTR, {}); // a record whose owner is a pointer: keeps the chain parseable
        previous = at;
    }
    DnsPacket srv;
    srv.u16(0).u16(0).u16(17602).pointer(previous);
    p.record(kInstance, SRV, srv.b);
    // Byte 7 is the low byte of the answer count: the A record, the SRV record and pointers - 1
    // fillers, so 17 for 16 pointers.
    p.b[7] = uint8_t(2 + pointers - 1); // answer count covers the filler records
    return p.b;
}

struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> datagram;
    std::vector<std::string> expected; // "host port serial"
    // preferIpv6 and interfaceName are passed through to the parser and to host(); most cases keep
    // the defaults.
    bool preferIpv6 = false;
    const char* interfaceName = "";
};

std::vector<std::string> run(const Case& c)
{
    MdnsAnswerParser parser("_dudiz._tcp");
    std::vector<uint8_t> bytes = c.datagram();
    std::vector<std::string> found;
    for (const MdnsAnswer& a : parser.parse(bytes.data(), bytes.size(), c.interfaceName))
        found.push_back(std::string(a.host(c.preferIpv6)) + " " + std::to_string(a.port) + " " + a.serverSerial);
    return found;
}

const std::vector<Case> kCases = {
    {"browse answer as avahi sends it",
     [] { return browseAnswer(kInstance, "hub.local", "10.1.2.3", 17602, "SN-1").b; },
     {"10.1.2.3 17602 SN-1"}},
    {"SRV and A in the answer section",
     [] {
         return DnsPacket()
             .header(0, 2, 0, 0)
             .record(kInstance, SRV, srvData(5000, "hub.local"))
             .record("hub.local", A, ipData("10.1.2.3"))
             .b;
     },
     {"10.1.2.3 5000 "}},
    {"SRV in the authority section, A in the additional section",
     [] {
         // With counts 0, 0, 1, 1, the SRV record falls in the authority section and the A record
         // in the additional section.
         return DnsPacket()
             .header(0, 0, 1, 1)
             .record(kInstance, SRV, srvData(5000, "hub.local"))
             .record("hub.local", A, ipData("10.1.2.3"))
             .b;
     },
     {"10.1.2.3 5000 "}},
    {"an A record without SRV announces nothing",
     [] { return DnsPacket().header(0, 1, 0, 0).record("hub.local", A, ipData("10.1.2.3")).b; },
     {}},
    {"SRV with port 0 announces nothing", [] { return srvAndAddresses({"10.1.2.3"}, 0); }, {}},
    {"TXT longer than 37 bytes gives its first 37",
     [] { return browseAnswer(kInstance, "hub.local", "10.1.2.3", 1, std::string(50, 'S') + "tail").b; },
     {"10.1.2.3 1 " + std::string(37, 'S')}},
    {"only the first TXT string is the serial",
     [] {
         return DnsPacket()
             .header(0, 3, 0, 0)
             .record(kInstance, SRV, srvData(7, "hub.local"))
             .record(kInstance, TXT, txtData("first", "second"))
             .record("hub.local", A, ipData("10.1.2.3"))
             .b;
     },
     {"10.1.2.3 7 first"}},
    {"IPv4 is used when both are there", [] { return srvAndAddresses({"10.1.2.3", "2001:db8::5"}); },
     {"10.1.2.3 17602 "}},
    {"IPv6 is used with -p", [] { return srvAndAddresses({"10.1.2.3", "2001:db8::5"}); },
     {"2001:db8::5 17602 "}, true},
    {"only an AAAA record gives IPv6", [] { return srvAndAddresses({"2001:db8::5"}); }, {"2001:db8::5 17602 "}},
    {"an A record of 5 bytes is ignored, not read as 0.0.0.0",
     [] {
         return DnsPacket()
             .header(0, 2, 0, 0)
             .record(kInstance, SRV, srvData(7, "hub.local"))
             .record("hub.local", A, {10, 1, 2, 3, 4})
             .b;
     },
     {}},
    {"an AAAA record of 4 bytes is ignored; the A record serves",
     [] {
         // The AAAA record carries only four bytes of IPv4 data, so it is unusable and the A
         // address is reported even though IPv6 is preferred.
         return DnsPacket()
             .header(0, 3, 0, 0)
             .record(kInstance, SRV, srvData(7, "hub.local"))
             .record("hub.local", A, ipData("10.1.2.3"))
             .record("hub.local", AAAA, ipData("10.9.9.9"))
             .b;
     },
     {"10.1.2.3 7 "}, true},
    {"unspecified, loopback, multicast and broadcast addresses are never announced",
     [] { return srvAndAddresses({"0.0.0.0", "127.0.0.1", "224.0.0.251", "255.255.255.255", "::", "::1",
                                  "ff02::fb", "::ffff:127.0.0.1"}); },
     {}},
    {"a bogus address does not hide a good one",
     [] { return srvAndAddresses({"10.1.2.3", "127.0.0.1"}); },
     {"10.1.2.3 17602 "}},
    {"a link-local IPv6 address carries the interface it came from",
     [] { return srvAndAddresses({"fe80::1"}); }, {"fe80::1%veth7 17602 "}, false, "veth7"},
    {"without its interface a link-local address is not used; IPv4 is",
     [] { return srvAndAddresses({"10.1.2.3", "fe80::1"}); }, {"10.1.2.3 17602 "}, true},
    {"without its interface a lone link-local address announces nothing",
     [] { return srvAndAddresses({"fe80::1"}); }, {}},
    {"two servers in one datagram give two answers, each with its own address and serial",
     [] {
         // Records are interleaved across the two servers. Answers still come out in SRV order,
         // each joined to its own target address and TXT record by name.
         return DnsPacket()
             .header(0, 6, 0, 0)
             .record("one._dudiz._tcp.local", SRV, srvData(1000, "h1.local"))
             .record("two._dudiz._tcp.local", SRV, srvData(2000, "h2.local"))
             .record("two._dudiz._tcp.local", TXT, txtData("S2"))
             .record("h2.local", A, ipData("10.0.0.2"))
             .record("h1.local", A, ipData("10.0.0.1"))
             .record("one._dudiz._tcp.local", TXT, txtData("S1"))
             .b;
     },
     {"10.0.0.1 1000 S1", "10.0.0.2 2000 S2"}},
    {"an address of another host is not taken",
     [] {
         return DnsPacket()
             .header(0, 2, 0, 0)
             .record(kInstance, SRV, srvData(7, "hub.local"))
             .record("printer.local", A, ipData("10.1.2.3"))
             .b;
     },
     {}},
    {"the TXT record of another instance is not taken",
     [] {
         return DnsPacket()
             .header(0, 3, 0, 0)
             .record(kInstance, SRV, srvData(7, "hub.local"))
             .record("other._dudiz._tcp.local", TXT, txtData("NOT-MINE"))
             .record("hub.local", A, ipData("10.1.2.3"))
             .b;
     },
     {"10.1.2.3 7 "}},
    {"an SRV record of another service type is not a server",
     [] {
         return DnsPacket()
             .header(0, 2, 0, 0)
             .record("printer._ipp._tcp.local", SRV, srvData(631, "hub.local"))
             .record("hub.local", A, ipData("10.1.2.3"))
             .b;
     },
     {}},
    {"names match without regard to ASCII case",
     [] {
         return DnsPacket()
             .header(0, 3, 0, 0)
             .record("Hub._DUDIZ._TCP.Local", SRV, srvData(7, "HUB.local"))
             .record("hub._dudiz._tcp.local", TXT, txtData("SN"))
             .record("hub.LOCAL", A, ipData("10.1.2.3"))
             .b;
     },
     {"10.1.2.3 7 SN"}},
    {"compressed names are followed",
     [] {
         DnsPacket p;
         p.header(1, 0, 0, 3);
         size_t typeAt = p.here();
         p.question(kType);
         size_t instanceAt = p.here();
         p.labels("Hub").pointer(typeAt).rest(TXT, txtData("SN"));
         DnsPacket srv;
         // The next record starts at p.here(). Its 2-byte owner pointer and 10-byte fixed part
         // take 12 bytes, and the SRV priority, weight and port take 6 more, so the target name
         // starts there.
         size_t targetAt = p.here() + 12 + 6; // owner pointer (2) + fixed part (10) + 6
         // The question name starts at offset 12. The label "_dudiz" takes 7 bytes and "_tcp"
         // takes 5, so typeAt + 12 is the "local" label.
         srv.u16(0).u16(0).u16(7).labels("hub").pointer(typeAt + 12); // "local" of the question
         p.pointer(instanceAt).rest(SRV, srv.b);
         p.pointer(targetAt).rest(A, ipData("10.1.2.3"));
         return p.b;
     },
     {"10.1.2.3 7 SN"}},
    {"UTF-8 bytes in an instance name are fine",
     [] { return browseAnswer("B\xC3\xBCro._dudiz._tcp.local", "hub.local", "10.1.2.3", 7, "SN").b; },
     {"10.1.2.3 7 SN"}},
    {"a record of another class is ignored",
     [] {
         return DnsPacket()
             .header(0, 2, 0, 0)
             .record(kInstance, SRV, srvData(7, "hub.local"))
             .record("hub.local", A, ipData("10.1.2.3"), 3)
             .b;
     },
     {}},
    {"a later SRV record of the same instance replaces the earlier one",
     [] {
         return DnsPacket()
             .header(0, 3, 0, 0)
             .record(kInstance, SRV, srvData(1, "hub.local"))
             .record("hub.local", A, ipData("10.1.2.3"))
             .record(kInstance, SRV, srvData(2, "hub.local"))
             .b;
     },
     {"10.1.2.3 2 "}},
    {"a datagram with two questions gives nothing",
     [] {
         DnsPacket p = browseAnswer(kInstance, "hub.local", "10.1.2.3", 7, "SN");
         // Byte 5 is the low byte of the question count; a second question makes the whole
         // datagram yield nothing.
         p.b[5] = 2;
         return p.b;
     },
     {}},
    {"an empty datagram gives nothing", [] { return std::vector<uint8_t>{}; }, {}},
    {"a header cut off gives nothing", [] { return std::vector<uint8_t>{0, 0, 0x84, 0, 0}; }, {}},
    {"a header promising records that are not there gives nothing",
     [] { return DnsPacket().header(0, 0xFFFF, 0xFFFF, 0xFFFF).b; }, {}},
    {"a record whose data runs past the datagram ends the walk; what came before counts",
     [] {
         DnsPacket p;
         // The trailing TXT record has type, class, TTL and a data length of 200, but only one
         // data byte follows.
         p.header(0, 3, 0, 0)
             .record(kInstance, SRV, srvData(7, "hub.local"))
             .record("hub.local", A, ipData("10.1.2.3"))
             .name(kInstance)
             .u16(TXT)
             .u16(1)
             .u32(1)
             .u16(200)
             .u8(3);
         return p.b;
     },
     {"10.1.2.3 7 "}},
    {"a record header cut off ends the walk",
     [] {
         DnsPacket p;
         // After the name, only the type follows; class, TTL and length are missing, so the A
         // record is never read.
         p.header(0, 2, 0, 0).record(kInstance, SRV, srvData(7, "hub.local")).name("hub.local").u16(A);
         return p.b;
     },
     {}},
    {"a TXT string that runs past its record is ignored",
     [] {
         return DnsPacket()
             .header(0, 3, 0, 0)
             .record(kInstance, SRV, srvData(7, "hub.local"))
             .record(kInstance, TXT, {10, 'S', 'N'})
             .record("hub.local", A, ipData("10.1.2.3"))
             .b;
     },
     {"10.1.2.3 7 "}},
    {"an SRV target that runs past its record is ignored",
     [] {
         std::vector<uint8_t> srv = srvData(7, "hub.local");
         // Dropping three bytes cuts the target name inside its record data.
         srv.resize(srv.size() - 3);
         return DnsPacket()
             .header(0, 3, 0, 0)
             .record(kInstance, SRV, srv)
             .record("hub.local", A, ipData("10.1.2.3"))
             .b;
     },
     {}},
    {"a self-pointing compression label ends the walk",
     [] {
         DnsPacket p;
         p.header(0, 1, 0, 0);
         // The owner name is a pointer to its own offset, 12.
         p.pointer(p.here()).rest(SRV, srvData(7, "hub.local"));
         return p.b;
     },
     {}},
    {"a forward compression pointer ends the walk",
     [] {
         DnsPacket p;
         p.header(0, 2, 0, 0);
         // The pointer aims two bytes ahead of itself, at the name that follows.
         p.pointer(p.here() + 2).name("x").rest(A, ipData("10.1.2.3"));
         return p.b;
     },
     {}},
    {"a pointer past the end of the datagram ends the walk",
     [] {
         DnsPacket p;
         // 0x3FFF is the largest offset a pointer can hold, far past this datagram's end.
         p.header(0, 1, 0, 0).pointer(0x3FFF).rest(A, ipData("10.1.2.3"));
         return p.b;
     },
     {}},
    {"a label length byte of 128 or more ends the walk",
     [] {
         DnsPacket q;
         q.header(0, 2, 0, 0).record(kInstance, SRV, srvData(7, "hub.local"));
         // 0x85 has its top bits set to 10, so it is neither a label length nor a pointer.
         q.u8(0x85).u8('a').u8(0).rest(A, ipData("10.1.2.3"));
         return q.b;
     },
     {}},
    {"a name of 64 labels is read", [] { return browseAnswer(deepInstance(61), "hub.local", "10.1.2.3", 7, "SN").b; },
     {"10.1.2.3 7 SN"}},
    {"a name of 65 labels is not",
     [] { return browseAnswer(deepInstance(62), "hub.local", "10.1.2.3", 7, "SN").b; }, {}},
    {"a name longer than 255 bytes is not read",
     [] {
         // On the wire, the labels take 64 + 64 + 64 + 51 bytes and the type takes 18, plus the
         // root byte, for 262 bytes, over 255.
         std::string instance = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "."
             + std::string(50, 'd') + "." + kType;
         return browseAnswer(instance, "hub.local", "10.1.2.3", 7, "SN").b;
     },
     {}},
    {"a label longer than 63 bytes is not read",
     [] { return browseAnswer(std::string(64, 'a') + "." + kType, "hub.local", "10.1.2.3", 7, "SN").b; }, {}},
    {"a chain of 16 compression pointers is followed", [] { return pointerChain(16); }, {"10.1.2.3 17602 "}},
    {"a chain of 17 compression pointers is not", [] { return pointerChain(17); }, {}},
};

TEST(MdnsAnswerParser, CraftedDatagrams)
{
    // The description is added to the failure message, so a failure points at its case.
    for (const Case& c : kCases)
        EXPECT_EQ(run(c), c.expected) << c.name;
}

TEST(MdnsAnswerParser, ReportsWhereADatagramWasCutShort)
{
    MdnsAnswerParser parser("_dudiz._tcp");
    DnsPacket p;
    p.header(0, 1, 0, 0);
    // The owner pointer at offset 12 points at itself, which the error text reports as both offset
    // and value.
    p.pointer(p.here()).rest(A, ipData("10.1.2.3"));
    parser.parse(p.b.data(), p.b.size(), "");
    EXPECT_EQ(parser.lastError(), "compression pointer does not point backwards at offset 12 (value 12)");
    std::vector<uint8_t> whole = browseAnswer(kInstance, "hub.local", "10.1.2.3", 7, "SN").b;
    // A successful parse clears the error left by the previous datagram.
    parser.parse(whole.data(), whole.size(), "");
    EXPECT_EQ(parser.lastError(), "");
}

TEST(MdnsAnswerParser, AFloodOfRecordsIsReadToTheEndOfTheDatagram)
{
    // 300 servers in one 8 KiB-sized datagram: each gets its own answer, in order.
    DnsPacket p;
    // 600 answers: one SRV and one A record for each of the 300 servers.
    p.header(0, 600, 0, 0);
    for (int i = 0; i < 300; ++i) {
        std::string host = "h" + std::to_string(i) + ".local";
        p.record("s" + std::to_string(i) + "._dudiz._tcp.local", SRV, srvData(1000 + i, host));
        p.record(host, A, {10, 0, uint8_t(i >> 8), uint8_t(i & 0xFF)});
    }
    MdnsAnswerParser parser("_dudiz._tcp");
    const auto& answers = parser.parse(p.b.data(), p.b.size(), "");
    ASSERT_EQ(answers.size(), 300u);
    EXPECT_STREQ(answers[299].address4, "10.0.1.43");
    EXPECT_EQ(answers[299].port, 1299);

    // A header that promises 65535 answers followed by PTR records up to 8192 bytes.
    DnsPacket flood;
    // The count promises 65535 answers, but the records stop near 8192 bytes. The parser must stop
    // at the end of the data, and PTR records alone yield no server.
    flood.header(0, 0xFFFF, 0, 0);
    while (flood.here() < 8192 - 40)
        flood.record(kType, PTR, {0xC0, 12});
    EXPECT_TRUE(parser.parse(flood.b.data(), flood.b.size(), "").empty());
}

TEST(MdnsQuery, BrowseQuestionBytes)
{
    std::vector<uint8_t> query;
    // The whole query is compared byte for byte against the expected table.
    ASSERT_TRUE(MdnsQuery::build("_dudiz._tcp", query));
    const std::vector<uint8_t> expected = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x06, 0x5F, 0x64, 0x75, 0x64, 0x69, 0x7A, 0x04, 0x5F, 0x74, 0x63, 0x70,
                                           0x05, 0x6C, 0x6F, 0x63, 0x61, 0x6C, 0x00, 0x00, 0x0C, 0x80, 0x01};
    EXPECT_EQ(query, expected);
    // "_ssl_dudiz" is 10 bytes, so its length byte at offset 12 is 10, and the query grows by 4
    // bytes to 39.
    ASSERT_TRUE(MdnsQuery::build("_ssl_dudiz._tcp", query));
    EXPECT_EQ(query.size(), 39u);
    EXPECT_EQ(query[12], 10);

    // The rejected names are an empty name, an empty label, a lone dot and a label over 63 bytes.
    // Each build returns false and leaves query empty, even after an earlier successful build.
    for (const char* bad : {"", "_dudiz..tcp", ".", "_a_label_that_is_far_longer_than_sixty_three_bytes_of_text_xxxxxx._tcp"}) {
        EXPECT_FALSE(MdnsQuery::build(bad, query)) << bad;
        EXPECT_TRUE(query.empty());
    }
}

} // namespace
