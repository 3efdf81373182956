// Fuzz target for what the kernel's side of a device's socket sends: USB/IP headers, OUT data
// and isochronous packet descriptors, read by the driver as its receive thread does, and the
// descriptor walk that finds an endpoint's type. The input's first two bytes pick the
// configuration and endpoint for the walk over the input as a descriptor area; the whole input
// is also the kernel's byte stream, read for a device that has endpoints of every kind. The
// device's server takes its requests and holds their replies back, so an unlink in the stream
// meets a request still waiting; a server that already holds kHeldMost requests refuses more,
// and the kernel gets those answered at once.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "FuzzApplication.h"
#include "driver/DescriptorWalk.h"
#include "driver/LinuxClientDriver.h"

namespace {

constexpr size_t kHeldMost = 64;

// The real driver with a server that answers nothing: what the routing sends it is held until
// the run ends.
class HoldingDriver : public LinuxClientDriver {
public:
    HoldingDriver() : LinuxClientDriver(nullptr, nullptr, nullptr) {}
    void releaseHeld() { held.clear(); }

protected:
    bool serverVersion(uint16_t, ServerVersion& version) override
    {
        version.major = 6;
        version.minor = 1;
        return true;
    }
    bool sendToConnection(MsgPtr message, uint16_t, Abandon abandon) override
    {
        if (abandon.load() || held.size() >= kHeldMost)
            return false;
        // Read in full, as a connection would send it.
        const auto* bytes = reinterpret_cast<const volatile uint8_t*>(message.get());
        uint8_t sum = 0;
        for (size_t i = 0; i < msgTotalLength(message.get()); ++i)
            sum = static_cast<uint8_t>(sum + bytes[i]);
        checksum = static_cast<uint8_t>(checksum + sum);
        held.push_back(std::move(message));
        return true;
    }

private:
    // Only the thread that serves the socket sends.
    std::vector<MsgPtr> held;
    uint8_t checksum = 0;
};

HoldingDriver& driver()
{
    static HoldingDriver* instance = [] {
        initialiseFuzzApplication();
        return new HoldingDriver;
    }();
    return *instance;
}

// A device whose descriptors name a bulk, an interrupt and an isochronous endpoint in each
// direction, so every kind of request is built. Without a server each is answered at once.
DevicePtr device()
{
    static const std::vector<uint8_t> descriptors = [] {
        std::vector<uint8_t> area = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
        const uint8_t endpoints[][2] = {{0x81, 2}, {0x02, 2}, {0x83, 3}, {0x04, 3}, {0x85, 1}, {0x06, 1}};
        const uint8_t total = static_cast<uint8_t>(9 + 9 + 7 * 6);
        const uint8_t head[] = {9, 2, total, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 6, 0xff, 0, 0, 0};
        area.insert(area.end(), head, head + sizeof head);
        for (const auto& e : endpoints) {
            const uint8_t endpoint[] = {7, 5, e[0], e[1], 0, 2, 1};
            area.insert(area.end(), endpoint, endpoint + sizeof endpoint);
        }
        area.resize(65553, 0);
        return area;
    }();
    return std::make_shared<AttachedDevice>(DeviceKey{1, 1}, 4, descriptors);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size >= 2) {
        const std::vector<uint8_t> area(data + 2, data + size);
        const int type = findEndpointType(area, data[0], data[1]);
        if (type < -1 || type > 3)
            std::abort();
    }
    if (size > 1 << 20)
        return 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    // The kernel's side writes the input and reads whatever comes back, so neither side can
    // fill its buffer and wait for the other.
    std::thread kernel([&] {
        size_t done = 0;
        while (done < size) {
            const ssize_t sent = ::send(pair[1], data + done, size - done, MSG_NOSIGNAL);
            // libFuzzer's timer signal may land on this thread.
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                break;
            done += static_cast<size_t>(sent);
        }
        ::shutdown(pair[1], SHUT_WR);
        uint8_t sink[4096];
        for (;;) {
            const ssize_t got = ::recv(pair[1], sink, sizeof sink, 0);
            if (got == 0 || (got < 0 && errno != EINTR))
                break;
        }
    });
    driver().serveKernelSocket(device(), pair[0]);
    kernel.join();
    ::close(pair[1]);
    // The device has ended: its waiting requests are gone from the driver.
    if (driver().pendingRequestCount() != 0)
        std::abort();
    driver().releaseHeld();
    return 0;
}
