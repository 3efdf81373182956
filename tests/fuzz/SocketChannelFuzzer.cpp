// Fuzz target for the socket channel's framing: the input is what a local client sends on one
// connection (ChannelClient.h), served by the real channel, listener and handler threads
// included, on a socket of this process's own; the hand-over echoes the request. The client
// ends its sending side when it is done, as one that sent no end byte and then closes.
//
// Properties: the request handed over is everything before the first 0x04; one of more than
// 65,535 bytes is answered "ERROR: request too long" (also when no 0x04 came); a connection
// that ends before its 0x04 gets no answer; every answer comes whole, then the connection ends.

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ChannelClient.h"
#include "FuzzApplication.h"
#include "app/UniqueFd.h"
#include "ipc/SocketChannel.h"

namespace {

constexpr size_t kMaxSocketRequest = 65535;

class SocketChannelUnderTest : ChannelParts<SocketChannel> {
public:
    SocketChannelUnderTest()
    {
        wxString why;
        if (!channel.open() || !channel.startListener(why))
            std::abort();
    }
    ~SocketChannelUnderTest()
    {
        raiseStop();
        channel.stop();
    }

    // The client's bytes on a new connection, and everything that came back before it ended.
    std::string exchange(const ClientBytes& bytes)
    {
        UniqueFd fd(connectToChannel());
        for (const std::string& part : bytes.writes) {
            if (!writeAll(fd.get(), part) || !waitUntilTaken(fd.get(), [&] { return unreadBytes(fd.get(), SIOCOUTQ) == 0; }))
                break;
        }
        ::shutdown(fd.get(), SHUT_WR);
        return readBack(fd.get(), std::string::npos, false);
    }

private:
    int connectToChannel()
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const std::string path = paths.socketPath();
        std::memcpy(address.sun_path, path.c_str(), path.size());
        if (fd < 0 || ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0)
            std::abort();
        return fd;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    initialiseFuzzApplication();
    static SocketChannelUnderTest socket;
    const ClientBytes bytes = clientBytesOf(data, size);
    const std::string sent = bytes.all();
    const size_t end = sent.find('\x04');
    const size_t requestSize = end == std::string::npos ? sent.size() : end;
    std::string expected;
    if (requestSize > kMaxSocketRequest)
        expected = "ERROR: request too long";
    else if (end != std::string::npos)
        expected = echoOf(sent.substr(0, end));
    requireAnswer(socket.exchange(bytes), expected);
    wxLog::FlushActive();
    return 0;
}
