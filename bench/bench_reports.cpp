// Answer times of the two large reports, LIST and GET CLIENT STATE, for 64 servers with 16
// devices each, asked over the local control socket of a real control server while the main
// thread runs the program's event loop. The records are filled in-process, as the
// application's handlers keep them; a few auto-use rules and port names are set so that every
// branch of the reports is taken.
//
// Each of --runs runs (default 3) asks every report 500 times (after 20 warm-up requests).
// Prints, per run and report, the answer size and the median, p99 and maximum of the round
// trip from connect to the end of the answer, then each of those as min / median / max over
// the runs, with the machine's load average while they ran.
//
//   bench_reports [runs]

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

// 64 servers of 16 devices give 1024 device records, all of which each report walks.
constexpr int kServers = 64;
constexpr int kDevicesPerServer = 16;
// The first 20 round trips of each measure call are timed but dropped, so 500 samples remain.
constexpr int kWarmUp = 20;
constexpr int kRounds = 500;
// The goal for every answer, the slowest included.
constexpr double kGoalMs = 50;

// Holds the connections lock for the whole fill; connection ids run from 1 to 64.
void fillRecords(LocalApplication& application)
{
    auto records = application.connections.lock();
    for (int s = 0; s < kServers; ++s) {
        uint16_t id = static_cast<uint16_t>(s + 1);
        ConnectionEvent c;
        c.connectionId = id;
        c.serverName = wxString::Format("Server %02d", s);
        c.serverSerial = wxString::Format("SERIAL-%08d", s);
        c.hostname = wxString::Format("hub%02d.local", s);
        c.host = wxString::Format("10.0.%d.%d", s / 200, s % 200 + 1);
        c.port = 17602;
        c.state = 3;
        c.connectedTime = 1700000000;
        c.uuid.fill(uint8_t(s));
        ConnectionState& record = records.open(c);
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
            // Devices cycle in fours: d % 4 == 1 is bound to another client, d % 4 == 2 is bound
            // to this client under its own server's uuid, and the rest keep state 0x01. Each
            // server thus has 4, 4 and 8 of them.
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
            // Only device 3 of each server gets a nickname.
            if (d == 3)
                device.nickname = "Scanner";
            records.updateDevices(record, device);
        }
        // 105 is the address given to device 5 above (100 + 5).
        record.comPortNames[105] = "ttyUSB0";
    }
}

// Rules by server name alone for servers 0, 8, ..., 56, and for servers 1, 9, ..., 57 rules naming
// device 4's product (0xc500 + 4), vendor and address (100 + 4), each product and vendor written
// in decimal. Device 6 (address 106) of server 02 gets the value "0".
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
    // The request ends with byte 0x04, and the answer ends when the server closes the connection.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is cut to fit sun_path less one byte, and the zeroed address keeps it terminated.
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
    // True only for an orderly close (recv returning 0); a recv error returns -1 and counts as a
    // failure.
    return got == 0;
}

struct Figures {
    size_t answerBytes = 0;
    double medianMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
    bool ok = true;
};

// Each of the 520 round trips is timed from before connect to after close. The first failure
// returns at once with ok false and zero figures.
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
    // The size of the last answer stands for all of them.
    figures.answerBytes = answer.size();
    figures.medianMs = times[times.size() / 2];
    // With 500 samples, the median is index 250 and p99 is index 495; the min keeps the index in
    // range for small counts.
    figures.p99Ms = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    figures.maxMs = times.back();
    return figures;
}

double loadAverage()
{
    double load[1] = {0};
    // Reports 0 when getloadavg cannot give the 1-minute figure.
    return ::getloadavg(load, 1) == 1 ? load[0] : 0;
}

// Sorts its own copy and prints min / median / max; it expects at least one value, and for an even
// count it takes the upper middle.
std::string spread(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f", values.front(), values[values.size() / 2], values.back());
    return text;
}

// Median CPU cost of each step of the two reports, called directly: the copy is the main
// thread's, the texts the asking channel thread's.
void printStepTimes(LocalApplication& application)
{
    // CPU time of this thread, so that other work on a busy machine does not count.
    auto cpuMs = [] {
        timespec now;
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        // Seconds and nanoseconds of thread CPU time as milliseconds.
        return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
    };
    auto median = [&](auto step) {
        std::vector<double> times;
        // 101 runs, an odd count, so index 50 is the true middle.
        for (int i = 0; i < 101; ++i) {
            double start = cpuMs();
            step();
            times.push_back(cpuMs() - start);
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    // Taken once, so the two text steps time formatting alone and not the copy.
    ClientSnapshot snapshot = takeClientSnapshot(application, true);
    std::printf("CPU per step (median ms): copy (main thread) %.3f, LIST text %.3f, XML document %.3f (channel "
                "thread)\n",
                median([&] { takeClientSnapshot(application, true); }),
                median([&] { formatDeviceListAnswer(snapshot, ListSwitches()); }),
                median([&] { clientStateXmlUtf8(snapshot); }));
}

} // namespace

int main(int argc, char** argv)
{
    WxConsole wx(argc, argv);
    if (!wx.ok())
        return 2;

    // mkdtemp replaces the XXXXXX in place with a unique suffix.
    char directoryTemplate[] = "/tmp/bench_reports.XXXXXX";
    if (!::mkdtemp(directoryTemplate))
        return 2;
    std::string directory = directoryTemplate;

    auto* application = new LocalApplication(wxTheApp);
    wxStringInputStream empty(wxString{});
    // The config starts empty from an empty string stream. It is set before setRules, which writes
    // its rules through writeConfigString.
    application->config.adopt(std::make_unique<wxFileConfig>(empty));
    application->qualifyByName = true;
    fillRecords(*application);
    setRules(*application);

    // Measured before the server starts, so no socket traffic competes with these steps.
    printStepTimes(*application);

    IpcChannelPaths paths{directory + "/request", directory + "/response", directory + "/socket-dir"};
    auto server = std::make_unique<PosixIPCServer>(application, false, paths);
    if (!server->start()) {
        std::fprintf(stderr, "control channels could not be started in %s\n", directory.c_str());
        return 2;
    }

    // A count that atoi cannot read gives 0, which is raised to 1.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const char* const requests[] = {"LIST", "GET CLIENT STATE"};
    std::vector<std::vector<Figures>> figures(2);
    std::vector<double> loads;
    bool ok = true;
    // Requests go from this thread while the main thread runs the event loop. ok stops both loops
    // after the first failure. loads gets one sample before and one after each run, and the shared
    // vectors are read only after join.
    std::thread client([&] {
        for (int run = 0; run < runs && ok; ++run) {
            loads.push_back(loadAverage());
            for (size_t r = 0; r < 2 && ok; ++r) {
                figures[r].push_back(measure(paths.socketPath(), requests[r]));
                ok = figures[r].back().ok;
            }
            loads.push_back(loadAverage());
        }
        // CallAfter runs ExitMainLoop on the main thread, ending MainLoop below.
        wxTheApp->CallAfter([] { wxTheApp->ExitMainLoop(); });
    });
    wxTheApp->MainLoop();
    client.join();
    // The server is stopped and destroyed before its directory is removed.
    server->stop();
    server.reset();
    ::rmdir(directory.c_str());
    if (!ok) {
        std::printf("a report request failed\n");
        return 1;
    }

    std::printf("Reports over the local socket, %d servers x %d devices, %d requests per run (after %d warm-up), "
                "%d runs\n",
                kServers, kDevicesPerServer, kRounds, kWarmUp, runs);
    // The load spread covers every sample taken before and after each run.
    std::printf("load average (1 min) while measured: %s on %ld cpus\n", spread(loads).c_str(),
                ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-18s %4s %10s %10s %10s %10s\n", "request", "run", "answer B", "median ms", "p99 ms", "max ms");
    for (size_t r = 0; r < 2; ++r)
        for (size_t run = 0; run < figures[r].size(); ++run) {
            const Figures& f = figures[r][run];
            std::printf("%-18s %4zu %10zu %10.3f %10.3f %10.3f\n", requests[r], run + 1, f.answerBytes, f.medianMs,
                        f.p99Ms, f.maxMs);
        }
    std::printf("\nmin / median / max over the runs\n%-18s %24s %24s %24s\n", "request", "median ms", "p99 ms",
                "max ms");
    // The goal needs every run of both reports to keep p99 and maximum under 50 ms; medians are
    // not checked.
    bool met = true;
    for (size_t r = 0; r < 2; ++r) {
        std::vector<double> medians, p99s, maxima;
        for (const Figures& f : figures[r]) {
            medians.push_back(f.medianMs);
            p99s.push_back(f.p99Ms);
            maxima.push_back(f.maxMs);
            met = met && f.p99Ms < kGoalMs && f.maxMs < kGoalMs;
        }
        std::printf("%-18s %24s %24s %24s\n", requests[r], spread(medians).c_str(), spread(p99s).c_str(),
                    spread(maxima).c_str());
    }
    std::printf("goal: p99 and maximum under %.0f ms in every run: %s\n", kGoalMs, met ? "met" : "NOT met");
    return 0;
}
