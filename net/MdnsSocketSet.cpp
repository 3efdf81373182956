/*
 * Opens one query socket per non-loopback IPv4 interface address, sends a query from each, polls
 * them and reads datagrams with the interface they arrived on. sendQuery, wait and receive all
 * work on the vector that open fills through openOne, and the indexes wait reports are positions
 * in it for receive.
 */
#include "net/MdnsSocketSet.h"

#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <wx/log.h>

namespace {

// Owns the interface list for the length of one open().
struct InterfaceList {
    // Starts null, so the destructor frees only a list that getifaddrs handed back.
    ifaddrs* head = nullptr;
    ~InterfaceList()
    {
        if (head)
            freeifaddrs(head);
    }
};

void setIntOption(int fd, int level, int name, int value)
{
    (void)setsockopt(fd, level, name, &value, sizeof value);
}

void setByteOption(int fd, int level, int name, unsigned char value)
{
    (void)setsockopt(fd, level, name, &value, sizeof value);
}

} // namespace

MdnsSocketSet::~MdnsSocketSet()
{
    closeAll();
}

// Clearing after closing means a second call closes nothing twice.
void MdnsSocketSet::closeAll()
{
    for (const Socket& s : sockets)
        ::close(s.fd);
    sockets.clear();
}

bool MdnsSocketSet::open()
{
    InterfaceList list;
    if (getifaddrs(&list.head) != 0) {
        wxLogMessage("Unable to get interface addresses for quering mDNS");
        return false;
    }
    // An interface with two addresses gets two sockets; stopping at kMaxSockets keeps wait's poll
    // array in bounds.
    for (ifaddrs* entry = list.head; entry; entry = entry->ifa_next) {
        if (sockets.size() >= kMaxSockets)
            break;
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (in->sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            continue;
        // A failed openOne only leaves that address out; open still returns true with no socket
        // open.
        openOne(entry->ifa_addr, entry->ifa_name);
    }
    return true;
}

bool MdnsSocketSet::openOne(const sockaddr* address, const char* interfaceName)
{
    const in_addr interfaceAddress = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    setIntOption(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    // TTL 1 keeps queries on the local link.
    setByteOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, 1);
    setByteOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
    // The arrival interface scopes link-local IPv6 addresses found in an answer.
    setIntOption(fd, IPPROTO_IP, IP_PKTINFO, 1);

    ip_mreq membership{};
    inet_pton(AF_INET, kMdnsGroup, &membership.imr_multiaddr);
    membership.imr_interface = interfaceAddress;
    // A socket that cannot join the group on this address is closed, not kept.
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        ::close(fd);
        return false;
    }
    (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof interfaceAddress);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 gives an ephemeral port, so responders answer by unicast; non-blocking so a receive
    // never stalls.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0
        || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        ::close(fd);
        return false;
    }
    Socket s;
    s.fd = fd;
    std::memset(s.interfaceName, 0, sizeof s.interfaceName);
    // Zero fill plus a copy of at most IF_NAMESIZE-1 bytes keeps the name terminated; a null name
    // is stored empty.
    std::strncpy(s.interfaceName, interfaceName ? interfaceName : "", sizeof s.interfaceName - 1);
    sockets.push_back(s);
    return true;
}

void MdnsSocketSet::sendQuery(const std::vector<uint8_t>& query)
{
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, kMdnsGroup, &group.sin_addr);
    // Send failures are ignored, so one failing interface does not stop the rest.
    for (const Socket& s : sockets)
        (void)::sendto(s.fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
}

void MdnsSocketSet::wait(int timeoutMs, int wakeFd, std::vector<size_t>& readable)
{
    readable.clear();
    // poll, not select: a descriptor number above FD_SETSIZE must not write past an fd_set.
    pollfd fds[kMaxSockets + 1];
    size_t count = 0;
    for (const Socket& s : sockets)
        fds[count++] = pollfd{s.fd, POLLIN, 0};
    if (wakeFd >= 0)
        fds[count++] = pollfd{wakeFd, POLLIN, 0};
    int ready = ::poll(fds, count, timeoutMs);
    if (ready <= 0)
        return;
    // Only socket slots are scanned: a readable wakeFd ends the wait early but is not listed.
    for (size_t i = 0; i < sockets.size(); ++i) {
        if (fds[i].revents & POLLIN)
            readable.push_back(i);
    }
}

ssize_t MdnsSocketSet::receive(size_t index, uint8_t* buffer, size_t capacity, char (&interfaceName)[IF_NAMESIZE])
{
    const Socket& s = sockets.at(index);
    // The name stored at open is kept when no packet info names another.
    std::memcpy(interfaceName, s.interfaceName, IF_NAMESIZE);
    iovec part{buffer, capacity};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = ::recvmsg(s.fd, &message, MSG_DONTWAIT);
    if (received < 0)
        return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO)
            continue;
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        char name[IF_NAMESIZE];
        // The index from IP_PKTINFO overrides the stored name only when it maps to a name.
        if (if_indextoname(info.ipi_ifindex, name))
            std::memcpy(interfaceName, name, IF_NAMESIZE);
    }
    return received;
}
