// Fuzz target for the kernel's vhci_hcd status table as the driver reads it: the input becomes
// the status files of a controller in a sysfs tree of this process's own, and the driver's
// readers of that table run over them.
//
// Input: byte 0 the kernel (bit 0: 4.13 or later, with a status file per controller and hub
// kinds; bit 1: no status file at all, as without the module), byte 1 the speed byte of a
// bind acknowledgement, bytes 2-3 a port (little-endian) that the search skips when bit 2 of
// byte 0 is set, bytes 4-7 a devid (little-endian), for readers that ask about one port and
// device; the rest is the text of the files (status, status.1, ...), separated by zero bytes.
// An old kernel has only the first.
//
// Properties: a port the search returns is one that the table shows free, on the hub of the
// device's speed, and not one it was told to skip; a port said to be free, or to hold the
// device, is shown so by a row of the table.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzApplication.h"
#include "driver/VhciHcd.h"

namespace {

constexpr size_t kHeaderBytes = 8;
constexpr size_t kMaxStatusFiles = 16;
constexpr uint32_t kSpeedSuper = 5;

struct StatusInput {
    bool modern = true;
    bool loaded = true;
    bool skipPort = false;
    uint8_t speedByte = 0;
    int port = 0;
    uint32_t devid = 0;
    std::vector<std::string> files;
};

StatusInput statusInputOf(const uint8_t* data, size_t size)
{
    StatusInput input;
    uint8_t header[kHeaderBytes] = {};
    std::memcpy(header, data, std::min(size, kHeaderBytes));
    input.modern = header[0] & 1;
    input.loaded = !(header[0] & 2);
    input.skipPort = header[0] & 4;
    input.speedByte = header[1];
    input.port = header[2] | header[3] << 8;
    input.devid = header[4] | header[5] << 8 | header[6] << 16 | static_cast<uint32_t>(header[7]) << 24;
    if (!input.loaded)
        return input;
    const char* text = reinterpret_cast<const char*>(data) + std::min(size, kHeaderBytes);
    const std::string rest(text, size - std::min(size, kHeaderBytes));
    size_t start = 0;
    while (input.files.size() < (input.modern ? kMaxStatusFiles : 1)) {
        const size_t end = rest.find('\0', start);
        input.files.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return input;
}

// The sysfs tree of this process, in memory where the system has a place for it (a run writes
// several files): both controllers' folders, with the status files of the input and no others.
class FakeSysfs {
public:
    FakeSysfs()
    {
        char pattern[] = "/dev/shm/portvane-fuzz-XXXXXX";
        char fallback[] = "/tmp/portvane-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        made = made ? made : ::mkdtemp(fallback);
        if (!made)
            std::abort();
        directory = made;
        std::filesystem::create_directories(controller(false));
        std::filesystem::create_directories(controller(true));
    }
    ~FakeSysfs() { std::filesystem::remove_all(directory); }

    void place(const StatusInput& input)
    {
        std::vector<std::string> paths;
        for (size_t file = 0; file < input.files.size(); ++file) {
            paths.push_back(statusPath(input.modern, file));
            write(paths.back(), input.files[file]);
        }
        for (const std::string& path : placed)
            if (std::find(paths.begin(), paths.end(), path) == paths.end())
                ::unlink(path.c_str());
        placed = std::move(paths);
    }

    const std::string& root() const { return directory; }

private:
    std::string controller(bool modern) const
    {
        return root() + (modern ? "/devices/platform/vhci_hcd.0" : "/devices/platform/vhci_hcd");
    }

    std::string statusPath(bool modern, size_t file) const
    {
        return controller(modern) + (file == 0 ? "/status" : "/status." + std::to_string(file));
    }

    static void write(const std::string& path, const std::string& text)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            std::abort();
        ::close(fd);
    }

    std::string directory;
    std::vector<std::string> placed;
};

// Whether text is the decimal number value, with any number of leading zeros.
bool showsNumber(const std::string& text, long value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const size_t digits = text.find_first_not_of('0');
    return (digits == std::string::npos ? "0" : text.substr(digits)) == std::to_string(value);
}

// The first count blank-separated words of a line.
std::vector<std::string> firstWords(const std::string& line, size_t count)
{
    static const char* const kBlanks = " \t\v\f\r";
    std::vector<std::string> words;
    size_t at = line.find_first_not_of(kBlanks);
    while (at != std::string::npos && words.size() < count) {
        const size_t end = line.find_first_of(kBlanks, at);
        words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? end : line.find_first_not_of(kBlanks, end);
    }
    return words;
}

// Whether some line below a file's heading has at least count words and matches.
template <class Match>
bool tableHasRow(const StatusInput& input, size_t count, Match match)
{
    for (const std::string& file : input.files) {
        for (size_t start = file.find('\n'); start != std::string::npos;) {
            const size_t end = file.find('\n', start + 1);
            const std::vector<std::string> words =
                firstWords(file.substr(start + 1, end == std::string::npos ? end : end - start - 1), count);
            start = end;
            if (words.size() == count && match(words))
                return true;
        }
    }
    return false;
}

// Whether some line shows port in that state (and on hub, for kernels with hub kinds).
bool tableShowsPort(const StatusInput& input, const std::string& hub, int port, long state, size_t extra = 0)
{
    const size_t portWord = input.modern ? 1 : 0;
    return tableHasRow(input, portWord + 2 + extra, [&](const std::vector<std::string>& words) {
        return (!input.modern || hub.empty() || words[0] == hub) && showsNumber(words[portWord], port) &&
               showsNumber(words[portWord + 1], state);
    });
}

bool tableShowsFree(const StatusInput& input, const std::string& hub, int port)
{
    return tableShowsPort(input, hub, port, 4);
}

void checkFreePort(VhciHcd& vhci, const StatusInput& input)
{
    const uint32_t speed = vhci.kernelSpeed(input.speedByte);
    const std::vector<int> skip = input.skipPort ? std::vector<int>{input.port} : std::vector<int>{};
    const int port = vhci.getFreePort(speed, skip);
    if (port == -1)
        return;
    if (port < 0 || (input.skipPort && port == input.port))
        std::abort();
    if (!tableShowsFree(input, speed == kSpeedSuper ? "ss" : "hs", port))
        std::abort();
}

// What the table says a port holds: free only where a row shows it free, the device only where
// a row shows it in use under that devid.
void checkPortHolder(VhciHcd& vhci, const StatusInput& input)
{
    switch (vhci.portHolder(input.port, input.devid)) {
    case VhciHcd::PortHolder::kFree:
        if (!tableShowsFree(input, "", input.port))
            std::abort();
        break;
    case VhciHcd::PortHolder::kDevice: {
        const size_t devidWord = input.modern ? 4 : 3;
        const bool shown = tableHasRow(input, devidWord + 1, [&](const std::vector<std::string>& words) {
            const std::string& named = words[devidWord];
            return showsNumber(words[devidWord - 3], input.port) && showsNumber(words[devidWord - 2], 6) &&
                   named.size() <= 8 && named.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
                   std::strtoul(named.c_str(), nullptr, 16) == input.devid;
        });
        if (!shown)
            std::abort();
        break;
    }
    case VhciHcd::PortHolder::kOther:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    initialiseFuzzApplication();
    static FakeSysfs sysfs;
    const StatusInput input = statusInputOf(data, size);
    sysfs.place(input);

    VhciHcd vhci(sysfs.root());
    vhci.setKernelVersion(input.modern ? 6 : 4, input.modern ? 1 : 12);
    // Every reader of the table, each with its own property.
    checkFreePort(vhci, input);
    checkPortHolder(vhci, input);
    return 0;
}
