// Fuzz target for what the kernel's side of a device's socket sends: USB/IP headers, OUT data
// and isochronous packet descriptors, read by the driver as its receive thread does, and the
// descriptor walk that finds an endpoint's type. The input's first two bytes pick the
// configuration and endpoint for the walk over the input as a descriptor area; the whole input
// is also the kernel's byte stream, read for a device that has endpoints of every kind.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "FuzzApplication.h"
#include "driver/DescriptorWalk.h"
#include "driver/LinuxClientDriver.h"

namespace {

LinuxClientDriver& driver()
{
    static LinuxClientDriver* instance = [] {
        initialiseFuzzApplication();
        return new LinuxClientDriver(nullptr, nullptr, nullptr);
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
            if (sent <= 0)
                break;
            done += static_cast<size_t>(sent);
        }
        ::shutdown(pair[1], SHUT_WR);
        uint8_t sink[4096];
        while (::recv(pair[1], sink, sizeof sink, 0) > 0) {
        }
    });
    driver().serveKernelSocket(device(), pair[0]);
    kernel.join();
    ::close(pair[1]);
    return 0;
}
