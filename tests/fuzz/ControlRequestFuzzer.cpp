// Fuzz target for control requests against a client whose handlers are the application's own.
// The input holds up to kMaxRequests requests separated by zero bytes (a channel ends a
// request's text at its first zero byte anyway); each is decoded as the channels decode one,
// handed over by a channel thread and run on this thread, the main one. Before the next one
// starts, everything the request started has run: the events it posted and the events those
// posted, the event scripts it queued and their follow-ups, and the servers' answers to the
// use and stop-using requests that reached them. After the last request the manual server
// list is scanned again, as the periodic refresh does, so a list or an SSL port list a request
// wrote is read back.
//
// The client has four server connections, each a real connection and protocol handler over a
// transport that never connects, and five devices, announced as a protocol handler announces
// them. Two servers share a name and a host name, one name holds a "/", one serial may not go
// into a command, the third server is reached over TLS; one device has no product text, one
// is a disk this client uses.
//
// Stood in for, because a fuzzer must not do it:
// - the shell: the script runner hands every script to an executor that only checks its key;
// - the servers: each answers the use and stop-using requests its connection queued, always
//   the same way (kAnswers), through its protocol handler as its receive thread would;
// - the connect of a server found on the manual list: the transport is checked, the client
//   certificate a TLS connect would present is chosen, and the transport is dropped;
// - the mDNS and reverse lookup services, which would open sockets: not made;
// - the end of an exit (the process would end) and the end of a debug run (it waits a second
//   and reads the system log): their events stop at a stand-in.
//
// Properties: every request gets its answer and leaves no pending request or waiter behind; no
// request changes what the servers told about their connections and devices; every script key
// is an event-script key with no "/" taken from a server's text; every server found on the
// manual list has a host without a comma and a port from 1 to 65535, and after MANUAL HUB
// REMOVE ALL a scan finds none; a chosen client certificate is the path of one entry.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <wx/fileconf.h>
#include <wx/sstream.h>

#include "FuzzApplication.h"
#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/DeviceEvent.h"
#include "app/payloads/LookupStateChangePayload.h"
#include "app/payloads/LookupStateControlEvent.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/use/DeviceUseKeys.h"
#include "driver/ClientDriver.h"
#include "ipc/ControlRequest.h"
#include "ipc/IPCServer.h"
#include "net/ClientCertSelection.h"
#include "net/Connection.h"
#include "net/ManualLookupService.h"
#include "net/PayloadWriter.h"
#include "net/ProtocolHandler.h"
#include "net/ServerHello.h"
#include "unit/MemoryTransport.h"
#include "unit/TestSupport.h"

namespace {

constexpr size_t kMaxRequests = 8;
// Rounds of events, scripts and server answers after one request; every chain a request can
// start ends well within them (a saved password turned down is not sent again).
constexpr int kMaxSettleRounds = 16;

// Present, so that USE gets as far as its server; what a server sends the driver is dropped.
class IdleDriver : public ClientDriver {
public:
    void driverTxPut(MsgPtr, uint16_t) override {}
    void takeServerMessage(MsgPtr, uint16_t, const std::atomic<bool>&) override {}
    size_t attachedDeviceCount() override { return 0; }
};

class ChannelFreeServer : public IPCServer {
public:
    explicit ChannelFreeServer(LocalApplication* application) : IPCServer(application, false) {}
    bool start() override { return true; }

protected:
    void connectionThreadRoutine() override {}
};

struct ServerSpec {
    const char* name;
    const char* serial;
    const char* hostname;
    int port;
    bool tls;
};

// Connection ids 1 to 4. The last serial may not be put into a script's command.
const ServerSpec kServers[] = {
    {"Alpha", "SER-1", "alpha", 17602, false},
    {"Beta", "SER-2", "shared", 17603, false},
    {"Beta", "SER-3", "shared", 17601, true},
    {"a/b", "SER 4;x", "x.y", 17604, false},
};
constexpr uint16_t kServerCount = sizeof kServers / sizeof kServers[0];

// How each server answers, by connection id - 1: the bind status of a plain use request and of
// one with a password, and the unbind status. 1 accepts a use; -1 is an error, -2 not
// authorised, -7 a password needed, -8 a wrong password.
struct Answers {
    int32_t use;
    int32_t useWithPassword;
    int32_t stopUsing;
};
const Answers kAnswers[kServerCount] = {
    {1, 1, 0},
    {-7, 1, 0},
    {-7, -8, 2},
    {-1, -2, -1},
};

// One server of the client: the connection object and its protocol handler, made as the
// connection's reader thread would make them after the server's hello.
struct Server {
    Server(LocalApplication& application, std::atomic<ClientDriver*>& driver, uint16_t id)
    {
        const ServerSpec& spec = kServers[id - 1];
        auto* transport = new MemoryTransport(&application, spec.tls, "127.0.0.1", spec.port);
        connection = std::make_unique<Connection>(&application, driver, id, transport, "");
        ServerHello hello;
        hello.result = ServerHello::Result::Accepted;
        hello.hasServerName = true;
        hello.serverName = spec.name;
        hello.serverSerial = spec.serial;
        hello.uuid.fill(uint8_t(0x10 + id));
        hello.major = 6;
        hello.minor = 1;
        hello.hasHostname = true;
        hello.hostname = spec.hostname;
        hello.hasInterfaceName = true;
        hello.interfaceName = "eth0";
        connection->applyServerHello(hello);
        handler = std::make_unique<ProtocolHandler>(*connection);
    }
    ~Server()
    {
        handler->unbindEvents();
        handler.reset();
        connection.reset();
    }

    std::unique_ptr<Connection> connection;
    std::unique_ptr<ProtocolHandler> handler;
};

// A device the way a server's protocol handler announces it.
DeviceEvent device(const Server& server, uint32_t address, uint8_t state, bool ours, const wxString& product)
{
    const ConnectionFacts facts = server.connection->facts();
    DeviceEvent d;
    d.connectionId = server.connection->getConnectionId();
    d.serverSerial = facts.serverSerial;
    d.serverName = facts.serverName;
    d.serverInterfaceName = facts.interfaceName;
    d.connectionUUID = facts.uuid;
    d.address = address;
    d.state = state;
    d.idVendor = 0x046d;
    d.idProduct = uint16_t(0xc52b + address);
    d.product = product;
    d.deviceSerial = wxString::Format("D%u", address);
    if (ours)
        d.boundConnectionUUID = d.connectionUUID;
    return d;
}

// What the servers told, as the records hold it: per device its connection's id, server name
// and host name, and its address, state, product text and nickname.
using DeviceFacts = std::tuple<uint16_t, wxString, wxString, uint32_t, int, wxString, wxString>;

std::vector<DeviceFacts> recordedFacts(LocalApplication& application)
{
    auto records = application.connections.lock();
    std::vector<DeviceFacts> facts;
    for (const auto& [id, record] : records.all()) {
        const ConnectionEvent& c = *record->connection;
        facts.emplace_back(id, c.serverName, c.hostname, 0, -1, wxString(), wxString());
        for (const DeviceEvent& d : record->devices)
            facts.emplace_back(id, c.serverName, c.hostname, d.address, int(d.state), d.product, d.nickname);
    }
    return facts;
}

// A request a server received: its connection, the device and the message type.
struct ServerRequest {
    uint16_t connectionId;
    uint32_t address;
    int eventId;
};

// The channel thread that hands the requests over: one for the whole process, waiting between
// requests, so that no input pays for starting and ending a thread.
class Channel {
public:
    static Channel& instance()
    {
        // Never destroyed: its thread waits for the next request until the process ends.
        static auto* channel = new Channel;
        return *channel;
    }

    // Has the channel thread ask server for request; returns at once.
    void hand(IPCServer& server, const wxString& request)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            asked = &server;
            text = request;
            answered = false;
        }
        wake.notify_one();
    }
    bool isAnswered() const { return answered.load(); }

private:
    Channel() : thread(&Channel::routine, this) {}

    void routine()
    {
        std::unique_lock<std::mutex> guard(lock);
        while (true) {
            wake.wait(guard, [this] { return asked != nullptr; });
            IPCServer* server = std::exchange(asked, nullptr);
            // Taken, not copied: nothing of one input stays allocated into the next.
            wxString request;
            request.swap(text);
            guard.unlock();
            server->processRequest(request);
            answered = true;
            guard.lock();
        }
    }

    std::mutex lock;
    std::condition_variable wake;
    IPCServer* asked = nullptr;
    wxString text;
    std::atomic<bool> answered{true};
    std::thread thread;
};

// Everything of the client one input runs against, made fresh for every input so that no
// configuration, record, script or binding of one input meets the next one.
class Client {
public:
    // In the order of start-up: the application's handlers, the control channels' server, the
    // lookup services, the connections.
    Client() : application(static_cast<wxAppConsole*>(wxTheApp))
    {
        wxStringInputStream empty("");
        application.config.adopt(std::make_unique<wxFileConfig>(empty));
        application.qualifyByName = true;
        application.clientDriver = &driver;
        application.scriptRunner.replaceExecutor([this](const ScriptRunner::Script& script) { return runScript(script); });
        application.bindHandlers();

        ipc = std::make_unique<ChannelFreeServer>(&application);
        ipc->setListenTimeout(std::chrono::milliseconds(0));
        using C = Client;
        standIns.bind(EVT_SERVER_FOUND, &C::connectFound, this);
        standIns.bind(EVT_SHUTDOWN_COMPLETE, &C::swallow, this);
        standIns.bind(EVT_DEBUG_MODE_FINISHED, &C::swallow, this);
        manualList = std::make_unique<ManualLookupService>(&application);
        manualList->setConnectedCheck([](const wxString& host, int port) {
            for (const ServerSpec& spec : kServers)
                if (host == "127.0.0.1" && port == spec.port)
                    return true;
            return false;
        });
        for (uint16_t id = 1; id <= kServerCount; ++id)
            servers.push_back(std::make_unique<Server>(application, application.clientDriver, id));
        // Newer than the protocol handlers' bindings, so it sees each request before they do
        // and passes it on to them.
        standIns.bind(EVT_PERFORM_USE_DEVICE, &C::noteServerRequest, this);
        standIns.bind(EVT_USE_DEVICE_WITH_PASSWORD, &C::noteServerRequest, this);
        standIns.bind(EVT_PERFORM_STOP_USING_DEVICE, &C::noteServerRequest, this);

        for (auto& server : servers) {
            ConnectionEvent snapshot = server->connection->snapshot();
            snapshot.state = Connection::kStateHelloReceived;
            postEvent(EVT_CONNECTION_STATE, snapshot);
        }
        postEvent(EVT_DEVICE_STATE, device(*servers[0], 7, 0x01, false, "Widget"));
        DeviceEvent disk = device(*servers[0], 8, 0x03, true, "Disk");
        disk.numConfigurations = 1;
        disk.firstInterfaceClass = 8;
        postEvent(EVT_DEVICE_STATE, disk);
        postEvent(EVT_DEVICE_STATE, device(*servers[1], 7, 0x01, false, ""));
        postEvent(EVT_DEVICE_STATE, device(*servers[2], 1, 0x03, false, "Taken"));
        postEvent(EVT_DEVICE_STATE, device(*servers[3], 65535, 0x01, false, "Edge"));
        dispatchPending();
        factsBefore = recordedFacts(application);
    }

    ~Client()
    {
        ipc->stop();
        application.delayedEvents.stop();
        application.scriptRunner.stop(std::chrono::milliseconds(0));
        dispatchPending();
        servers.clear();
        manualList.reset();
        ipc.reset();
        standIns.unbindAll();
        application.clientDriver = nullptr;
    }

    // Runs the requests one after another, each with what it started.
    void run(const std::vector<wxString>& requests)
    {
        Channel& channel = Channel::instance();
        for (const wxString& request : requests) {
            channel.hand(*ipc, request);
            while (!channel.isAnswered()) {
                dispatchPending();
                std::this_thread::yield();
            }
            settle();
            if (ipc->pendingCount() != 0 || ipc->waiterCount() != 0)
                std::abort();
            if (ControlRequest(request).keyword() == "MANUAL HUB REMOVE ALL")
                expectNoManualServerLeft();
        }

        // The periodic refresh of every lookup service.
        postEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent("", 2));
        settle();
        if (recordedFacts(application) != factsBefore)
            std::abort();
    }

private:
    // Until nothing more happens: the events, the scripts queued meanwhile (with their
    // follow-ups), and the servers' answers.
    void settle()
    {
        for (int round = 0; round < kMaxSettleRounds; ++round) {
            dispatchPending();
            const size_t scriptsBefore = scriptsRun.load();
            drainScripts();
            dispatchPending();
            const bool answeredSome = answerServers();
            if (!answeredSome && scriptsRun.load() == scriptsBefore)
                return;
        }
    }

    // Scripts run in the order they were queued: once a marker queued now has run, every
    // script and follow-up queued before it has. Without a script stored nothing was queued,
    // and the runner's thread need not start.
    void drainScripts()
    {
        if (scriptsRun.load() == 0) {
            auto config = application.config.lock();
            if (!config->HasGroup("/Events"))
                return;
        }
        std::atomic<bool> reached{false};
        application.scriptRunner.run({{kMarkerKey, wxString()}}, [&reached] { reached = true; });
        while (!reached.load())
            std::this_thread::yield();
    }

    int runScript(const ScriptRunner::Script& script)
    {
        if (script.key == kMarkerKey)
            return 0;
        // Keys are read from the configuration, built from a device's ids and its server's
        // qualifier; a qualifier with a "/" would reach into another group.
        const wxString name = script.key.Mid(8);
        if (!script.key.StartsWith("/Events/") || name.Find('/') != wxNOT_FOUND ||
            !DeviceUseKeys::startsWithOnClient(name))
            std::abort();
        ++scriptsRun;
        return 0;
    }

    void noteServerRequest(wxThreadEvent& event)
    {
        event.Skip();
        ServerRequest request{0, 0, event.GetId()};
        QualifiedAddressPayload plain;
        AddressConnIdStringPayload withPassword;
        if (takePayload(event, plain)) {
            request.connectionId = plain.connectionId;
            request.address = plain.address;
        } else if (takePayload(event, withPassword)) {
            request.connectionId = withPassword.connectionId;
            request.address = withPassword.address;
        }
        if (request.connectionId >= 1 && request.connectionId <= kServerCount)
            serverRequests.push_back(request);
    }

    // Hands each server's answer to its protocol handler; true when there was any.
    bool answerServers()
    {
        std::vector<ServerRequest> requests;
        requests.swap(serverRequests);
        for (const ServerRequest& request : requests) {
            const Answers& answers = kAnswers[request.connectionId - 1];
            const bool stop = request.eventId == EVT_PERFORM_STOP_USING_DEVICE;
            const int32_t status = stop ? answers.stopUsing
                                        : request.eventId == EVT_USE_DEVICE_WITH_PASSWORD ? answers.useWithPassword
                                                                                          : answers.use;
            MsgPtr answer = allocMessage(stop ? MSG_DEVICE_UNBIND_ACK : MSG_DEVICE_BIND_ACK, 4);
            if (!answer)
                std::abort();
            answer->deviceAddress = request.address;
            putLe32(msgPayload(answer.get()), uint32_t(status));
            servers[request.connectionId - 1]->handler->dispatchMessage(std::move(answer));
        }
        return !requests.empty();
    }

    // Whatever a scan of the manual list would connect to is gone from it.
    void expectNoManualServerLeft()
    {
        const size_t before = serversFound;
        postEvent(EVT_RESCAN_MANUAL_HUBS);
        dispatchPending();
        if (serversFound != before)
            std::abort();
    }

    void connectFound(wxThreadEvent& event)
    {
        LookupStateChangePayload found;
        if (!takePayload(event, found) || !found.transport)
            return;
        std::unique_ptr<Transport> transport(found.transport);
        ++serversFound;
        const wxString host = transport->getHost();
        const int port = transport->getPort();
        if (host.empty() || host.Find(',') != wxNOT_FOUND || port < 1 || port > 65535)
            std::abort();
        if (!transport->isTls())
            return;
        const wxString setting = application.getConfigString("/General/SSLClientCert", "");
        const wxString path = selectAppropriateSSLClientCert(setting, host, port, certificateLog);
        if (path.Find(',') != wxNOT_FOUND || (setting.empty() && !path.empty()))
            std::abort();
    }

    void swallow(wxThreadEvent&) {}

    static constexpr const char* kMarkerKey = "";

    LocalApplication application;
    IdleDriver driver;
    std::unique_ptr<ChannelFreeServer> ipc;
    std::unique_ptr<ManualLookupService> manualList;
    std::vector<std::unique_ptr<Server>> servers;
    EventBindings standIns;
    std::vector<ServerRequest> serverRequests;
    std::atomic<size_t> scriptsRun{0};
    size_t serversFound = 0;
    RateLimitedLog certificateLog;
    std::vector<DeviceFacts> factsBefore;
};

std::vector<wxString> requestsOf(const uint8_t* data, size_t size)
{
    std::vector<wxString> requests;
    const char* text = reinterpret_cast<const char*>(data);
    size_t start = 0;
    while (start <= size && requests.size() < kMaxRequests) {
        size_t end = start;
        while (end < size && text[end] != '\0')
            ++end;
        requests.push_back(ControlRequest::decode(text + start, end - start));
        start = end + 1;
    }
    return requests;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    initialiseFuzzApplication();
    Client client;
    client.run(requestsOf(data, size));
    return 0;
}
