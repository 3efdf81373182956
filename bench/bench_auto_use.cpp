// Auto-use under load: 64 servers announce 16 free devices each at once while "/AutoShare/All"
// is on. Measures how long after the last announcement the last of the 1,024 use requests
// reaches its server, and the longest time any event waited on the main thread meanwhile (a
// probe event posted every millisecond; its wait is the main thread's stall).
//
// The client part runs in this process: the application's device-use handlers, the real
// connection manager and connections over loopback, a driver that only takes messages. The
// servers are the Python test hubs (bench/auto_use_hubs.py).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <wx/app.h>
#include <wx/fileconf.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/sstream.h>

#include "SpawnedProcess.h"
#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "bench/WxConsole.h"
#include "driver/ClientDriver.h"
#include "net/ConnectionManager.h"

namespace {

constexpr int kServers = 64;
// The server and device counts are also passed to the hubs script as its two arguments.
constexpr int kDevices = 16;
constexpr int kProbeEvent = 30000;  // not an id of the program

using Clock = std::chrono::steady_clock;

// The driver discards every message and reports no attached devices, so the use path runs without
// a real driver.
class TakingDriver : public ClientDriver {
public:
    void driverTxPut(MsgPtr, uint16_t) override {}
    size_t attachedDeviceCount() override { return 0; }
};

// Probe events: each carries the time it was posted; the handler keeps the waits.
struct Probe {
    struct Sample {
        double postedAt;  // seconds of the steady clock
        double waitMs;
    };
    void take(wxThreadEvent& event)
    {
        // The prober stores the post time in whole microseconds of the steady clock; dividing by
        // 1e6 gives seconds again, and the wait is the time since then in milliseconds.
        double posted = double(event.GetExtraLong()) / 1e6;
        double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
        samples.push_back({posted, (now - posted) * 1000.0});
    }
    std::vector<Sample> samples;
};

double seconds(Clock::time_point t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    WxConsole wx(argc, argv);
    if (!wx.ok())
        return 2;

    SpawnedProcess hubs({"/usr/bin/python3", PORTVANE_SOURCE_DIR "/bench/auto_use_hubs.py", std::to_string(kServers),
                         std::to_string(kDevices)},
                        SpawnedProcess::Options{false, true});
    std::string line;
    // The hubs must print "PORTS " followed by their port list within 30 seconds.
    if (!hubs.readLine(line, 30000) || line.rfind("PORTS ", 0) != 0) {
        std::fprintf(stderr, "the hubs did not start: %s\n", line.c_str());
        return 1;
    }
    std::vector<std::string> ports = words(line.substr(6));
    wxString manual;
    for (const std::string& port : ports)
        manual << (manual.empty() ? "" : ",") << "127.0.0.1:" << port;

    LocalApplication app(static_cast<wxAppConsole*>(wxTheApp));
    // Auto-use of all devices is switched on here, and the ping settings are set in the same
    // in-memory configuration.
    wxStringInputStream settings("[AutoShare]\nAll=1\n[Transport]\nPingInterval=5\nPingTimeout=60\n");
    app.config.adopt(std::make_unique<wxFileConfig>(settings));
    app.writeConfigString("/Settings/ManualHubs", manual);
    TakingDriver driver;
    app.clientDriver = &driver;
    EventBindings bindings;
    using L = LocalApplication;
    // Only these handlers and the probe are bound, so the main loop runs just the connection,
    // device and use path that is being measured.
    bindings.bind(EVT_CONNECTION_STATE, &L::handleConnectionEvent, &app);
    bindings.bind(EVT_DEVICE_STATE, &L::handleDeviceEvent, &app);
    bindings.bind(EVT_USE_DEVICE, &L::handleUseDeviceRequest, &app);
    bindings.bind(EVT_BIND_ACK, &L::handleBindAck, &app);
    Probe probe;
    bindings.bind(kProbeEvent, &Probe::take, &probe);
    // manager owns the connection manager for the whole run, while app keeps only a raw pointer to
    // it.
    auto manager = std::make_unique<ConnectionManager>(&app, app.clientDriver);
    app.connectionManager = manager.get();

    std::atomic<bool> done{false};
    // One probe is posted every millisecond until the main loop ends, each stamped with its post
    // time.
    std::thread prober([&] {
        while (!done) {
            auto* event = new wxThreadEvent(wxEVT_THREAD, kProbeEvent);
            event->SetExtraLong(long(seconds(Clock::now()) * 1e6));
            queueOnApplication(event);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::string announced, result;
    // The reader keeps the last ANNOUNCED line and stops at the first RESULT line, or when its
    // output ends or no line comes within 120 seconds; either way it then asks the main loop to
    // exit.
    std::thread reader([&] {
        std::string text;
        while (hubs.readLine(text, 120000)) {
            if (text.rfind("ANNOUNCED ", 0) == 0)
                announced = text;
            if (text.rfind("RESULT ", 0) == 0) {
                result = text;
                break;
            }
        }
        // The exit is queued with CallAfter so that it runs on the main thread.
        wxTheApp->CallAfter([] { wxTheApp->ExitMainLoop(); });
    });
    double loopStart = seconds(Clock::now());
    wxTheApp->MainLoop();
    done = true;
    prober.join();
    reader.join();

    // An ANNOUNCED line has three words (the tag and the first and last announcement times) and a
    // RESULT line has six; any other shape counts as no result.
    auto a = words(announced), r = words(result);
    if (a.size() != 3 || r.size() != 6) {
        std::fprintf(stderr, "no result from the hubs (%s / %s)\n", announced.c_str(), result.c_str());
        return 1;
    }
    double firstAnnounce = std::stod(a[1]), lastAnnounce = std::stod(a[2]);
    // RESULT fields 1, 2 and 5 are the uses counted, the uses expected and the repeats; field 4 is
    // when the last use arrived.
    int uses = std::stoi(r[1]), expected = std::stoi(r[2]), duplicates = std::stoi(r[5]);
    double lastUse = std::stod(r[4]);
    double worstDuringStorm = 0, worst = 0, worstAt = 0;
    size_t stormSamples = 0;
    std::vector<double> stormWaits;
    for (const auto& s : probe.samples) {
        if (s.waitMs > worst) {
            worst = s.waitMs;
            worstAt = s.postedAt - firstAnnounce;
        }
        // The storm window runs from 50 ms before the first announcement to 50 ms after the last
        // use request arrived, comparing probe post times with the times the hubs report.
        if (s.postedAt >= firstAnnounce - 0.05 && s.postedAt <= lastUse + 0.05) {
            worstDuringStorm = std::max(worstDuringStorm, s.waitMs);
            stormWaits.push_back(s.waitMs);
            ++stormSamples;
        }
    }
    if (std::getenv("BENCH_VERBOSE"))
        for (const auto& s : probe.samples)
            if (s.waitMs > 20)
                std::printf("  wait %.1f ms posted %.3f s after the first announcement, %.3f s into the loop\n", s.waitMs,
                            s.postedAt - firstAnnounce, s.postedAt - loopStart);
    std::printf("auto-use of %d servers x %d devices, \"/AutoShare/All\" on\n", kServers, kDevices);
    std::printf("  use requests at the servers      %d of %d, %d repeated\n", uses, expected, duplicates);
    std::printf("  announcements sent within        %.1f ms\n", (lastAnnounce - firstAnnounce) * 1000);
    std::printf("  last use request after the last announcement  %.1f ms (goal: within 2000 ms)\n",
                (lastUse - lastAnnounce) * 1000);
    std::printf("  longest main-thread wait during the storm     %.2f ms over %zu probes (goal: at most 50 ms)\n",
                worstDuringStorm, stormSamples);
    std::sort(stormWaits.begin(), stormWaits.end());
    // This picks by rank from the sorted waits: with 10 samples, p = 0.9 picks index 9 and p = 0.5
    // picks index 5, and the min keeps the index inside the vector.
    auto percentile = [&](double p) {
        return stormWaits.empty() ? 0.0 : stormWaits[std::min(stormWaits.size() - 1, size_t(p * stormWaits.size()))];
    };
    std::printf("  main-thread waits during the storm: median %.2f ms, 90%% %.2f ms\n", percentile(0.5), percentile(0.9));
    std::printf("  longest main-thread wait of the whole run     %.2f ms, %.1f s before the announcements (connecting)\n",
                worst, -worstAt);
    hubs.writeLine("");
    // stdout is flushed by hand because _exit skips the usual flushing. The exit code is 0 only
    // when every use arrived exactly once, within 2 s of the last announcement, and no storm wait
    // went over 50 ms.
    std::fflush(stdout);
    // The connections are not shut down in order: the process ends here.
    ::_exit(uses == expected && duplicates == 0 && lastUse - lastAnnounce <= 2.0 && worstDuringStorm <= 50 ? 0 : 1);
}
