// Round trips of sequential control requests against a running client, through the program's
// own control client functions: the pipe pair and the local socket, one request after the
// other from one process, as a script that asks many questions does.
//
//   control_latency [pipes|socket|both] [count] [request]
//
// Prints, per channel, the median, 90th and 99th percentile and the maximum in microseconds,
// and how many requests failed. Run it where the client's /tmp is (tests/process/sandbox.py
// runs it inside the client's mount namespace). Exits 1 when a request failed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/PlatformBlock.h"
#include "bench/WxConsole.h"
#include "ipc/IpcClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using Sender = bool (*)(const wxString&, wxString&, wxString&);

struct Figures {
    std::vector<double> micros;
    int failures = 0;
    wxString firstError;
};

Figures measure(Sender send, const wxString& request, int count)
{
    Figures figures;
    for (int i = 0; i < count; ++i) {
        wxString answer;
        wxString error;
        const auto start = Clock::now();
        const bool ok = send(request, answer, error);
        const auto end = Clock::now();
        if (!ok || answer.StartsWith("ERROR")) {
            if (figures.failures++ == 0)
                figures.firstError = ok ? answer : error;
            continue;
        }
        figures.micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(figures.micros.begin(), figures.micros.end());
    return figures;
}

double percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

void report(const char* channel, const Figures& figures)
{
    const auto& m = figures.micros;
    std::printf("%-7s %6zu requests  median %8.1f us  p90 %8.1f us  p99 %8.1f us  max %9.1f us  failed %d\n", channel,
                m.size(), percentile(m, 0.5), percentile(m, 0.9), percentile(m, 0.99), m.empty() ? 0.0 : m.back(),
                figures.failures);
    if (figures.failures)
        std::printf("        first failure: %s\n", static_cast<const char*>(figures.firstError.utf8_str()));
}

} // namespace

int main(int argc, char** argv)
{
    WxConsole wx(argc, argv);
    if (!wx.ok())
        return 2;
    initPlatform();
    const std::string which = argc > 1 ? argv[1] : "both";
    const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
    const wxString request = argc > 3 ? wxString::FromUTF8(argv[3]) : wxString("VERSION");

    int failures = 0;
    if (which == "pipes" || which == "both") {
        Figures figures = measure(&sendRequestViaPipes, request, count);
        report("pipes", figures);
        failures += figures.failures;
    }
    if (which == "socket" || which == "both") {
        Figures figures = measure(&sendRequestViaSocket, request, count);
        report("socket", figures);
        failures += figures.failures;
    }
    std::fflush(stdout);
    return failures ? 1 : 0;
}
