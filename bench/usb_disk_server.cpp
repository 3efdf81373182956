// The fast device server as a program, for the speed runs in the test guest:
//   usb_disk_server [--port N] [--size-mib M] [--address A]
// prints "PORT <n>" once it listens and serves until SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "bench/RamDiskServer.h"

int main(int argc, char** argv)
{
    int port = 0;
    size_t sizeMib = 160;
    uint32_t address = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--port"))
            port = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--size-mib"))
            sizeMib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--address"))
            address = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
    }
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    // Blocked before any thread starts, so only sigwait below takes them.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    wxApp::SetInstance(new wxAppConsole());
    wxInitializer initializer(argc, argv);
    if (!initializer.IsOk())
        return 2;
    wxLog::EnableLogging(false);

    RamDiskServer server(sizeMib * 1024 * 1024, address);
    int listening = server.listenOn(port);
    if (listening < 0) {
        std::fprintf(stderr, "usb_disk_server: cannot listen on port %d\n", port);
        return 1;
    }
    std::printf("PORT %d\n", listening);
    std::fflush(stdout);
    std::thread acceptor(&RamDiskServer::run, &server);
    int signal = 0;
    sigwait(&ending, &signal);
    server.stop();
    acceptor.join();
    return 0;
}
