// Runs the two multicast DNS lookup services in-process, the way the connection manager
// creates them, and reports on standard output what they post, one line per event:
//   FOUND <service name>|<host>|<port>|<1 for TLS, else 0>|<serial>
//   STATUS <text>
// Commands on standard input, one per line:
//   start     post EVT_LOOKUP_CONTROL start for "Bonjour", then "Bonjour SSL"
//   stop      the same with stop; then prints "STOPPED <milliseconds the stop took>"
//   refresh   EVT_LOOKUP_CONTROL refresh for every service
//   quit      ends (stopping both services first)
// Log lines go to standard error. Options: --timeout N sets "/General/BonjourLookupTimeout".
//
// With --parse FILE... it instead runs the answer parser over each file (one datagram each) for
// the service type "_dudiz._tcp" and prints "FILE <name>" followed by one
// "ANSWER <host>|<port>|<serial>" line per answer.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/payloads/LookupStateChangePayload.h"
#include "app/payloads/LookupStateControlEvent.h"
#include "net/LiteLookupService.h"
#include "net/MdnsAnswerParser.h"
#include "net/Transport.h"
#include "unit/MemoryConfigApplication.h"

namespace {

std::string printable(const wxString& text)
{
    std::string out(text.utf8_str());
    for (char& c : out) {
        if (c == '\n' || c == '\r' || c == '|')
            c = '?';
    }
    return out;
}

struct Reporter {
    EventBindings bindings;
    Reporter()
    {
        bindings.bind(EVT_SERVER_FOUND, &Reporter::onFound, this);
        bindings.bind(EVT_SEARCH_STATUS_TEXT, &Reporter::onStatus, this);
    }
    void onFound(wxThreadEvent& event)
    {
        LookupStateChangePayload found;
        if (!takePayload(event, found) || !found.transport)
            return;
        std::printf("FOUND %s|%s|%d|%d|%s\n", printable(found.service->getName()).c_str(),
                    printable(found.transport->getHost()).c_str(), found.transport->getPort(),
                    found.transport->isTls() ? 1 : 0, printable(found.serverSerial).c_str());
        std::fflush(stdout);
        delete found.transport;
    }
    void onStatus(wxThreadEvent& event)
    {
        std::printf("STATUS %s\n", printable(event.GetString()).c_str());
        std::fflush(stdout);
    }
};

void dispatch()
{
    for (int round = 0; round < 1000 && wxTheApp->HasPendingEvents(); ++round)
        wxTheApp->ProcessPendingEvents();
    wxLog::FlushActive();
}

void control(const wxString& name, int action)
{
    postEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent(name, action));
    dispatch();
}

void controlBoth(int action)
{
    control("Bonjour", action);
    control("Bonjour SSL", action);
}

int parseFiles(int argc, char** argv, int first)
{
    MdnsAnswerParser parser("_dudiz._tcp");
    for (int i = first; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::printf("FILE %s\n", argv[i]);
        for (const MdnsAnswer& a : parser.parse(bytes.data(), bytes.size(), "veth-test"))
            std::printf("ANSWER %s|%u|%s\n", a.host(false), a.port, a.serverSerial);
    }
    return 0;
}

// Reads whole lines from standard input without blocking the event dispatch for long.
bool nextCommand(std::string& pending, std::string& command)
{
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
        char chunk[256];
        ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n <= 0)
            pending += "\nquit\n";
        else
            pending.append(chunk, size_t(n));
    }
    size_t end = pending.find('\n');
    if (end == std::string::npos)
        return false;
    command = pending.substr(0, end);
    pending.erase(0, end + 1);
    return true;
}

int runServices(long timeout)
{
    MemoryConfigApplication app;
    if (timeout >= 0)
        app.writeConfigLong("/General/BonjourLookupTimeout", timeout, false);
    Reporter reporter;
    // Created stopped, as at every start of the client; "start" switches them on.
    app.writeConfigBool("/General/AutoFind", false);
    std::vector<std::unique_ptr<LiteLookupService>> services;
    services.push_back(std::make_unique<LiteLookupService>(&app, "Bonjour", "Bonjour", "_dudiz._tcp"));
    services.push_back(std::make_unique<LiteLookupService>(&app, "Bonjour SSL", "Bonjour SSL", "_ssl_dudiz._tcp"));
    app.writeConfigBool("/General/AutoFind", true);

    std::string pending, command;
    for (;;) {
        dispatch();
        if (!nextCommand(pending, command))
            continue;
        if (command == "start") {
            controlBoth(0);
        } else if (command == "stop") {
            auto before = std::chrono::steady_clock::now();
            controlBoth(1);
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
            std::printf("STOPPED %lld\n", static_cast<long long>(took.count()));
            std::fflush(stdout);
        } else if (command == "refresh") {
            control("", 2);
        } else if (command == "quit") {
            break;
        }
    }
    controlBoth(1);
    for (auto& s : services)
        s->unbindEvents();
    services.clear();
    dispatch();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    wxApp::SetInstance(new wxAppConsole());
    wxInitializer initializer(argc, argv);
    if (!initializer.IsOk())
        return 2;
    delete wxLog::SetActiveTarget(new wxLogStderr());
    long timeout = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--parse") == 0)
            return parseFiles(argc, argv, i + 1);
        if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc)
            timeout = std::strtol(argv[++i], nullptr, 10);
    }
    return runServices(timeout);
}
