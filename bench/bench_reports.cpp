// Answer times of the two large reports, LIST and GET CLIENT STATE, for 64 servers with 16
// devices each, asked over the local control socket of a real control server while the main
// thread runs the program's event loop. The records are filled in-process, as the
// application's handlers keep them; a few auto-use rules and port names are set so that every
// branch of the reports is taken.
//
// Prints, per report, the answer size and the median, p99 and maximum of the round trip from
// connect to the end of the answer.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/fileconf.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/sstream.h>

#include "app/LocalApplication.h"
#include "bench/WxConsole.h"
#include "ipc/IpcPaths.h"
#include "ipc/PosixIPCServer.h"
#include "ipc/Reports.h"

namespace {

constexpr int kServers = 64;
constexpr int kDevicesPerServer = 16;
constexpr int kWarmUp = 20;
constexpr int kRounds = 500;

void fillRecords(LocalApplication& application)
{
    wxMutexLocker lock(application.connectionsLock);
    for (int s = 0; s < kServers; ++s) {
        uint16_t id = static_cast<uint16_t>(s + 1);
        auto record = std::make_unique<ConnectionState>();
        record->connection = std::make_unique<ConnectionEvent>();
        ConnectionEvent& c = *record->connection;
        c.connectionId = id;
        c.serverName = wxString::Format("Server %02d", s);
        c.serverSerial = wxString::Format("SERIAL-%08d", s);
        c.hostname = wxString::Format("hub%02d.local", s);
        c.host = wxString::Format("10.0.%d.%d", s / 200, s % 200 + 1);
        c.port = 17602;
        c.state = 3;
        c.connectedTime = 1700000000;
        c.uuid.fill(uint8_t(s));
        for (int d = 0; d < kDevicesPerServer; ++d) {
            DeviceEvent device;
            device.vendor = "Acme Corporation";
            device.product = wxString::Format("USB Device %d", d);
            device.idVendor = 0x046d;
            device.idProduct = static_cast<uint16_t>(0xc500 + d);
            device.address = static_cast<uint32_t>(100 + d);
            device.connectionId = id;
            device.state = 0x01;
            device.serverSerial = c.serverSerial;
            device.serverName = c.serverName;
            device.deviceSerial = wxString::Format("DS%04d", d);
            device.connectionUUID = c.uuid;
            if (d % 4 == 1) {
                device.state = 0x03;
                device.clientId = "someone-else";
                device.boundConnectionUUID.fill(0xEE);
                device.boundConnectionIp = 0x0100000A;
                device.boundClientHostname = "desk-7";
            } else if (d % 4 == 2) {
                device.state = 0x03;
                device.clientId = "this-client";
                device.boundConnectionUUID = c.uuid;
            }
            if (d == 3)
                device.nickname = "Scanner";
            record->devices.push_back(device);
        }
        record->comPortNames[105] = "ttyUSB0";
        application.connections[id] = std::move(record);
    }
}

void setRules(LocalApplication& application)
{
    for (int s = 0; s < kServers; s += 8)
        application.writeConfigString(wxString::Format("/AutoShare/Server %02d", s), "1");
    for (int s = 1; s < kServers; s += 8)
        application.writeConfigString(wxString::Format("/AutoShare/Server %02d.%d.%d.%u", s, 0xc504, 0x046d, 104u),
                                      "1");
    application.writeConfigString("/AutoShare/Server 02.106", "0");
}

// One request over the local socket: connect, send, read until the server closes.
bool askOverSocket(const std::string& socketPath, const char* request, std::string& answer)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    std::string bytes = std::string(request) + '\x04';
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        return false;
    }
    answer.clear();
    char chunk[65536];
    ssize_t got;
    while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
        answer.append(chunk, static_cast<size_t>(got));
    ::close(fd);
    return got == 0;
}

struct Figures {
    size_t answerBytes = 0;
    double medianMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
    bool ok = true;
};

Figures measure(const std::string& socketPath, const char* request)
{
    Figures figures;
    std::vector<double> times;
    std::string answer;
    for (int i = 0; i < kWarmUp + kRounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!askOverSocket(socketPath, request, answer)) {
            figures.ok = false;
            return figures;
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (i >= kWarmUp)
            times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    figures.answerBytes = answer.size();
    figures.medianMs = times[times.size() / 2];
    figures.p99Ms = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    figures.maxMs = times.back();
    return figures;
}

// Median main-thread cost of each step of the two reports, called directly.
void printStepTimes(LocalApplication& application)
{
    // CPU time of this thread, so that other work on a busy machine does not count.
    auto cpuMs = [] {
        timespec now;
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
    };
    auto median = [&](auto step) {
        std::vector<double> times;
        for (int i = 0; i < 101; ++i) {
            double start = cpuMs();
            step();
            times.push_back(cpuMs() - start);
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    ClientSnapshot snapshot = takeClientSnapshot(application, true);
    std::printf("main-thread CPU per step (median ms): snapshot %.3f, LIST text %.3f, XML document %.3f\n",
                median([&] { takeClientSnapshot(application, true); }),
                median([&] { formatDeviceListAnswer(snapshot, ListSwitches()); }),
                median([&] { buildClientStateXml(snapshot); }));
}

} // namespace

int main(int argc, char** argv)
{
    WxConsole wx(argc, argv);
    if (!wx.ok())
        return 2;

    char directoryTemplate[] = "/tmp/bench_reports.XXXXXX";
    if (!::mkdtemp(directoryTemplate))
        return 2;
    std::string directory = directoryTemplate;

    auto* application = new LocalApplication(wxTheApp);
    wxStringInputStream empty(wxString{});
    application->config.adopt(std::make_unique<wxFileConfig>(empty));
    application->qualifyByName = true;
    fillRecords(*application);
    setRules(*application);

    printStepTimes(*application);

    IpcChannelPaths paths{directory + "/request", directory + "/response", directory + "/socket-dir"};
    auto server = std::make_unique<PosixIPCServer>(application, false, paths);
    if (!server->start()) {
        std::fprintf(stderr, "control channels could not be started in %s\n", directory.c_str());
        return 2;
    }

    Figures list, state;
    std::thread client([&] {
        list = measure(paths.socketPath(), "LIST");
        state = measure(paths.socketPath(), "GET CLIENT STATE");
        wxTheApp->CallAfter([] { wxTheApp->ExitMainLoop(); });
    });
    wxTheApp->MainLoop();
    client.join();
    server->stop();
    server.reset();
    ::rmdir(directory.c_str());

    std::printf("Reports over the local socket, %d servers x %d devices, %d requests each (after %d warm-up)\n",
                kServers, kDevicesPerServer, kRounds, kWarmUp);
    std::printf("%-18s %12s %10s %10s %10s\n", "request", "answer B", "median ms", "p99 ms", "max ms");
    for (auto& [name, f] : {std::pair<const char*, Figures&>{"LIST", list}, {"GET CLIENT STATE", state}}) {
        if (!f.ok) {
            std::printf("%-18s failed\n", name);
            return 1;
        }
        std::printf("%-18s %12zu %10.3f %10.3f %10.3f\n", name, f.answerBytes, f.medianMs, f.p99Ms, f.maxMs);
    }
    return 0;
}
