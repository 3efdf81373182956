/*
 * Writes the DNS-SD browse question. MdnsName::assign only validates the type. The unlowered text
 * then goes out as length-prefixed labels after a 12-byte header, followed by the PTR type and the
 * unicast-response class.
 */
#include "net/MdnsQuery.h"

#include "net/MdnsName.h"

std::string MdnsQuery::queryName(const std::string& serviceType)
{
    return serviceType + ".local.";
}

bool MdnsQuery::build(const std::string& serviceType, std::vector<uint8_t>& out)
{
    out.clear();
    MdnsName name;
    if (!name.assign(queryName(serviceType)))
        return false;
    static const uint8_t header[12] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    out.assign(header, header + sizeof header);
    // The stored form lowers ASCII letters; the question carries the type as it was written.
    const std::string dotted = queryName(serviceType);
    // The appended ".local." ends every label with a dot, so find never misses: "_a._tcp.local."
    // gives 2 "_a", 4 "_tcp", 5 "local".
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), dotted.begin() + start, dotted.begin() + dot);
        start = dot + 1;
    }
    out.push_back(0);
    out.push_back(kTypePtr >> 8);
    out.push_back(kTypePtr & 0xFF);
    out.push_back(kClassInUnicastResponse >> 8);
    out.push_back(kClassInUnicastResponse & 0xFF);
    return true;
}
