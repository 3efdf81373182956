// Fuzz target for the multicast DNS answer parser: the input is one datagram, as a host on the
// link may send it. Every answer that comes out must name a port and a host that is a real,
// usable numeric address, and every text must end inside its field.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>

#include "net/MdnsAnswerParser.h"

namespace {

void requireTerminated(const char* text, size_t size)
{
    if (!std::memchr(text, '\0', size))
        std::abort();
}

void requireUsableIpv4(const char* text)
{
    uint8_t a[4];
    if (inet_pton(AF_INET, text, a) != 1 || a[0] == 0 || a[0] == 127 || a[0] >= 224)
        std::abort();
}

void requireUsableIpv6(const char* text)
{
    std::string address(text);
    size_t scope = address.find('%');
    bool scoped = scope != std::string::npos;
    if (scoped)
        address.resize(scope);
    uint8_t a[16];
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t zero[16] = {};
    if (inet_pton(AF_INET6, address.c_str(), a) != 1 || a[0] == 0xFF || !std::memcmp(a, loopback, 16)
        || !std::memcmp(a, zero, 16))
        std::abort();
    // A link-local address is useless without its interface.
    bool linkLocal = a[0] == 0xFE && (a[1] & 0xC0) == 0x80;
    if (linkLocal != scoped)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MdnsAnswerParser parser("_dudiz._tcp");
    // The interface name is known or not, as with datagrams that carry no arrival information.
    const char* interfaceName = (size % 2) ? "eth0" : "";
    for (const MdnsAnswer& answer : parser.parse(data, size, interfaceName)) {
        requireTerminated(answer.address4, sizeof answer.address4);
        requireTerminated(answer.address6, sizeof answer.address6);
        requireTerminated(answer.serverSerial, sizeof answer.serverSerial);
        if (answer.port == 0 || (answer.address4[0] == '\0' && answer.address6[0] == '\0'))
            std::abort();
        if (answer.address4[0] != '\0')
            requireUsableIpv4(answer.address4);
        if (answer.address6[0] != '\0')
            requireUsableIpv6(answer.address6);
    }
    return 0;
}
