// The hand-over of control requests to the main thread and the waits for later events, with
// the test thread as the main thread; and the channels' stop with requests in flight.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "InertServer.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/PlatformBlock.h"
#include "app/UniqueFd.h"
#include "app/Utf8Text.h"
#include "app/payloads/DeviceEvent.h"
#include "app/payloads/IPCRequestPayload.h"
#include "app/payloads/ListReverseClientsAckPayload.h"
#include "app/payloads/StringPayload.h"
#include "ipc/ChannelStop.h"
#include "ipc/IpcClient.h"
#include "ipc/ListenFor.h"
#include "ipc/PipeChannel.h"
#include "ipc/PosixIPCServer.h"
#include "ipc/SyncClass.h"

namespace {

using namespace std::chrono_literals;

// Stands in for the command dispatcher: bound after the server, so it gets every request
// first, and does what the test says instead of a command.
class FakeDispatcher {
public:
    using Action = std::function<void(SyncClass& sync, const wxString& request)>;
    explicit FakeDispatcher(Action action) : action(std::move(action))
    {
        bindings.bind(EVT_IPC_REQUEST, &FakeDispatcher::handle, this);
    }

private:
    void handle(wxThreadEvent& event)
    {
        IPCRequestPayload payload;
        // Events whose payload is not an IPCRequestPayload, or whose request carries no sync, are
        // skipped so the server's own handler still sees them; EventsWithAForeignPayloadAreIgnored
        // posts both kinds.
        if (!takePayload(event, payload) || !payload.sync) {
            event.Skip();
            return;
        }
        // The action alone decides the answer; when it never calls complete, the request stays
        // pending on the server, which StopAnswersEveryRequestThatStillWaits relies on for its
        // "unanswered" request.
        action(*payload.sync, payload.request);
    }
    Action action;
    EventBindings bindings;
};

// Both connection UUIDs are filled with the same byte when boundHere is true and with different
// bytes otherwise; the wait cases show that only the matching pair counts as in use by this
// client.
DeviceEvent device(uint32_t address, uint16_t connectionId, uint8_t state, bool boundHere)
{
    DeviceEvent d;
    d.address = address;
    d.connectionId = connectionId;
    d.state = state;
    d.connectionUUID.fill(0x11);
    d.boundConnectionUUID.fill(boundHere ? 0x11 : 0x22);
    return d;
}

// The cases show that requests are matched regardless of case and surrounding blanks, while an
// unknown request is echoed unchanged inside the error, line break included; the server is built
// as a service, so "is service" answers TRUE.
TEST(IpcRequests, TheDispatcherAnswersFromTheCommandTable)
{
    InertServer server(true);
    struct Case {
        const char* request;
        const char* answer;
    } cases[] = {
        {"VERSION", "5.4.9"},
        {" version\n", "5.4.9"},
        {"is service", "TRUE"},
        {"FOO\n", "ERROR: Unknown IPC request \"FOO\n\""},
        {"", "ERROR: Unknown IPC request \"\""},
        {",,,", "ERROR: Unknown IPC request \",,,\""},
    };
    // Each case goes through ask, a one-request askTogether, so the answer travels through the
    // main thread's event queue as a channel's would.
    for (const Case& c : cases)
        EXPECT_EQ(ask(server, c.request), c.answer) << c.request;
}

// The long reports: the main thread hands over what the answer is built from, and the
// channel thread that asked builds it.
TEST(IpcRequests, ADeferredAnswerIsBuiltByTheAskingThreadNotTheMainOne)
{
    InertServer server;
    const std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<bool> builtOnMain{true};
    // The action both defers and completes; the expected answer is the built text, so a completion
    // that follows a deferral does not replace it.
    FakeDispatcher dispatcher([&](SyncClass& sync, const wxString&) {
        sync.deferAnswer([&] {
            builtOnMain = std::this_thread::get_id() == mainThread;
            // The builder returns UTF-8 bytes, and askTogether decodes them with fromUtf8Strict,
            // so the comparison also checks that the bytes survive as UTF-8.
            return std::string("b\xc3\xa4ld");
        });
        sync.complete("not this");
    });
    EXPECT_EQ(ask(server, "REPORT"), wxString::FromUTF8("b\xc3\xa4ld"));
    // builtOnMain starts true, so this check also fails when the builder never ran at all.
    EXPECT_FALSE(builtOnMain.load());

    // An answer that shutdown forced stands: a later deferral is ignored.
    SyncClass sync;
    // The steps of the first half are reversed here: complete comes first, and waitForAnswer must
    // return the shutdown text with no builder attached.
    sync.complete(IPCServer::kShuttingDownAnswer);
    sync.deferAnswer([] { return std::string("late"); });
    SyncClass::Answer answer = sync.waitForAnswer();
    EXPECT_FALSE(answer.build);
    EXPECT_EQ(answer.text, IPCServer::kShuttingDownAnswer);
}

TEST(IpcRequests, IsServiceFollowsTheDaemonFlag)
{
    // With the first test's service server, this covers both values of the flag.
    InertServer foreground(false);
    EXPECT_EQ(ask(foreground, "IS SERVICE"), "FALSE");
}

// kind is one of the ListenFor wait kinds, event is what the dispatcher posts for device 7 of
// connection 2, and answer is what the request must end with.
struct WaitCase {
    const char* name;
    int kind;
    DeviceEvent event;
    const char* answer;
};

// Gives gtest the case's name instead of a byte dump of the struct in failure messages.
void PrintTo(const WaitCase& c, std::ostream* out)
{
    *out << c.name;
}

class DeviceWaiter : public ::testing::TestWithParam<WaitCase> {};

// The waiter is for device 7 of connection 2.
const WaitCase kWaitCases[] = {
    {"in use here completes a use", ListenFor::kUntilInUse, device(7, 2, 0x03, true), "OK"},
    {"in use by another client does not", ListenFor::kUntilInUse, device(7, 2, 0x03, false), "FAILED"},
    {"free does not complete a use", ListenFor::kUntilInUse, device(7, 2, 0x01, true), "FAILED"},
    {"free completes a stop", ListenFor::kUntilNotInUse, device(7, 2, 0x01, false), "OK"},
    {"withdrawn completes a stop", ListenFor::kUntilNotInUse, device(7, 2, 0x00, false), "OK"},
    {"in use does not complete a stop", ListenFor::kUntilNotInUse, device(7, 2, 0x03, true), "FAILED"},
    {"another device", ListenFor::kUntilInUse, device(8, 2, 0x03, true), "FAILED"},
    {"another connection", ListenFor::kUntilInUse, device(7, 3, 0x03, true), "FAILED"},
};

TEST_P(DeviceWaiter, AnswersByTheDeviceState)
{
    const WaitCase& c = GetParam();
    InertServer server;
    // The cases that expect FAILED end only by this time-out, so it is kept short.
    server.setListenTimeout(200ms);
    FakeDispatcher dispatcher([&](SyncClass& sync, const wxString&) {
        // The waiter holds the request open: the "OK" given to complete is only what it answers
        // when the event satisfies the waiter; otherwise the time-out answers FAILED.
        server.addListenFor(sync, 7, 2, c.kind);
        postEvent(EVT_DEVICE_STATE, c.event);
        sync.complete("OK");
    });
    EXPECT_EQ(ask(server, "USE,7"), c.answer);
    // Satisfied or timed out, the waiter must be gone afterwards.
    EXPECT_EQ(server.waiterCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceWaiter, ::testing::ValuesIn(kWaitCases), NameOfCase());

TEST(IpcRequests, AnEventBeforeTheWaitIsNotLost)
{
    InertServer server;
    server.setListenTimeout(std::chrono::milliseconds(kPatienceMs));
    FakeDispatcher dispatcher([&](SyncClass& sync, const wxString&) {
        server.addListenFor(sync, 7, 2, ListenFor::kUntilInUse);
        wxThreadEvent event(wxEVT_THREAD, EVT_DEVICE_STATE);
        event.SetPayload(device(7, 2, 0x03, true));
        // Unlike postEvent, the event is handled here before complete returns to the server, so
        // the waiter must count an event that arrives before the request's wait begins.
        server.handleDeviceEvent(event);
        sync.complete("OK");
    });
    // A lost event would have left the request to its time-out and "FAILED".
    EXPECT_EQ(ask(server, "USE,7"), "OK");
}

TEST(IpcRequests, OneEventCompletesEveryRequestForTheDevice)
{
    InertServer server;
    server.setListenTimeout(std::chrono::milliseconds(kPatienceMs));
    FakeDispatcher dispatcher([&](SyncClass& sync, const wxString&) {
        server.addListenFor(sync, 7, 2, ListenFor::kUntilInUse);
        sync.complete("OK");
    });
    // readyForEvent holds the single event back until all three requests have registered their
    // waiters, so one event has to answer all three.
    auto answers = askTogether(
        server, {"USE,7", "USE,7", "USE,7"}, [&] { return server.waiterCount() == 3; },
        [] { postEvent(EVT_DEVICE_STATE, device(7, 2, 0x03, true)); });
    EXPECT_EQ(answers, (std::vector<wxString>{"OK", "OK", "OK"}));
    EXPECT_EQ(server.waiterCount(), 0u);
}

TEST(IpcRequests, AKeyedWaiterAnswersWithTheListOfItsServer)
{
    InertServer server;
    server.setListenTimeout(300ms);
    FakeDispatcher dispatcher([&](SyncClass& sync, const wxString& request) {
        // The posted acknowledgement names the same key only for the "own" request; for "other" it
        // names another, so that waiter is left to its 300 ms time-out and answers FAILED.
        server.addKeyedListenFor(sync, "SERIAL-1");
        postEvent(EVT_LIST_REVERSE_CLIENTS_ACK,
                  ListReverseClientsAckPayload(request == "own" ? "SERIAL-1" : "SERIAL-2", "client-a\nclient-b"));
        sync.complete("OK");
    });
    EXPECT_EQ(ask(server, "own"), "client-a\nclient-b");
    EXPECT_EQ(ask(server, "other"), "FAILED");
    EXPECT_EQ(server.waiterCount(), 0u);
}

// The XML event command can post these ids with any payload.
TEST(IpcRequests, EventsWithAForeignPayloadAreIgnored)
{
    InertServer server;
    server.setListenTimeout(200ms);
    FakeDispatcher dispatcher([&](SyncClass& sync, const wxString&) {
        // No event posted below can satisfy this waiter: each has the wrong payload or none, so
        // the request ends by its time-out.
        server.addListenFor(sync, 0, 0, ListenFor::kUntilNotInUse);
        postEvent(EVT_DEVICE_STATE, StringPayload("x"));
        postEvent(EVT_DEVICE_STATE);
        postEvent(EVT_LIST_REVERSE_CLIENTS_ACK, StringPayload("x"));
        postEvent(EVT_IPC_REQUEST, StringPayload("x"));
        // A request event with no sync is skipped by FakeDispatcher and must not be run by the
        // server either.
        postEvent(EVT_IPC_REQUEST, IPCRequestPayload(nullptr, "VERSION"));
        sync.complete("OK");
    });
    EXPECT_EQ(ask(server, "STOP USING,0"), "FAILED");
}

TEST(IpcRequests, StopAnswersEveryRequestThatStillWaits)
{
    InertServer server;
    // The time-out is far beyond the test's patience, so only stop can answer the waiter in time.
    server.setListenTimeout(60s);
    // One request the main thread never answers, one that waits for an event that never comes.
    FakeDispatcher dispatcher([&](SyncClass& sync, const wxString& request) {
        if (request == "waiter") {
            server.addListenFor(sync, 7, 2, ListenFor::kUntilInUse);
            sync.complete("OK");
        }
    });
    // stop runs on this thread once one request sits unanswered with the main thread and the other
    // waits as a waiter; both must then get the shutdown answer.
    auto answers = askTogether(
        server, {"unanswered", "waiter"},
        [&] { return server.pendingCount() == 1 && server.waiterCount() == 1; }, [&] { server.stop(); });
    EXPECT_EQ(answers, (std::vector<wxString>{IPCServer::kShuttingDownAnswer, IPCServer::kShuttingDownAnswer}));
    // No events are dispatched here, so after stop a new request must be answered at once without
    // the main thread.
    EXPECT_EQ(server.processRequest("VERSION"), IPCServer::kShuttingDownAnswer);
}

// --- The channels, in a directory of the test's own ------------------------------------------

class Channels : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the Xs in place, so pattern then holds the created directory's name.
        char pattern[] = "/tmp/portvane-ipc-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        paths = {directory + "/request", directory + "/response", directory + "/ipc"};
        // The global block is saved and then pointed at this test's pipes; TearDown restores it.
        saved = platformBlock;
        // snprintf truncates a path that is too long for the fixed buffer instead of overrunning
        // it.
        std::snprintf(platformBlock.requestPath, sizeof platformBlock.requestPath, "%s", paths.requestPath.c_str());
        std::snprintf(platformBlock.responsePath, sizeof platformBlock.responsePath, "%s", paths.responsePath.c_str());
    }
    void TearDown() override
    {
        platformBlock = saved;
        // Requests that shutdown overtook are still queued; nobody may see them.
        dispatchPending();
        ::rmdir(directory.c_str());
    }

    int connectSocket()
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", paths.socketPath().c_str());
        // A failed connect is recorded as a test failure, and the descriptor is returned either
        // way.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }

    static std::string readAll(int fd)
    {
        std::string bytes;
        char chunk[512];
        ssize_t got;
        // Reads until the peer closes or an error occurs, so the text is complete only once the
        // server has ended the connection.
        while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
            bytes.append(chunk, static_cast<size_t>(got));
        return bytes;
    }

    bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

    std::string directory;
    IpcChannelPaths paths;
    PlatformBlock saved;
};

TEST_F(Channels, StopAnswersRequestsInFlightAndRemovesTheFiles)
{
    // The server is not a service, and no thread dispatches events in this test.
    auto server = std::make_unique<PosixIPCServer>(testApplication(), false, paths);
    ASSERT_TRUE(server->start());
    // Nobody serves the event queue: both requests stay with the main thread.
    wxString pipeAnswer, pipeError;
    std::thread pipeClient([&] { sendRequestViaPipes("VERSION", pipeAnswer, pipeError); });
    std::string socketAnswer;
    std::thread socketClient([&] {
        int fd = connectSocket();
        ::send(fd, "VERSION\x04", 8, MSG_NOSIGNAL);
        socketAnswer = readAll(fd);
        ::close(fd);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    // Waits until both requests have reached the main thread's queue, where they stay unanswered.
    while (server->pendingCount() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(server->pendingCount(), 2u);

    server->stop();
    pipeClient.join();
    socketClient.join();
    EXPECT_EQ(pipeAnswer, IPCServer::kShuttingDownAnswer) << pipeError;
    EXPECT_EQ(socketAnswer, IPCServer::kShuttingDownAnswer);
    // stop must also remove the socket's directory, not only the socket itself.
    for (const std::string& path : {paths.requestPath, paths.responsePath, paths.socketPath(), paths.socketDirectory})
        EXPECT_FALSE(exists(path)) << path;
}

TEST_F(Channels, StopDoesNotWaitForPeersThatSendNothing)
{
    LogCapture log;
    auto server = std::make_unique<PosixIPCServer>(testApplication(), false, paths);
    ASSERT_TRUE(server->start());
    // Both peers send part of a request with no end, so each channel still waits for more when
    // stop comes.
    int silentSocket = connectSocket();
    ::send(silentSocket, "VERS", 4, MSG_NOSIGNAL);
    // Opening a FIFO for writing with O_NONBLOCK fails when no reader has it open, so success also
    // shows that the pipe channel is reading.
    int silentWriter = ::open(paths.requestPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(silentWriter, 0);
    ASSERT_EQ(::write(silentWriter, "VERS", 4), 4);
    std::this_thread::sleep_for(50ms);

    server->stop();
    // The socket is closed without an answer, so readAll gets nothing.
    EXPECT_EQ(readAll(silentSocket), "");
    // The peers were dropped by the stop, not after the time the channels give a slow peer.
    for (const std::string& line : log.texts())
        EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
    ::close(silentSocket);
    ::close(silentWriter);
}

// The request pipe is opened again after every request; once that open fails (here the path
// has become a symbolic link) the pipe channel ends, and the socket channel goes on serving.
TEST_F(Channels, ARequestPipeThatCannotBeOpenedEndsThePipeChannelOnly)
{
    LogCapture log;
    auto server = std::make_unique<PosixIPCServer>(testApplication(), true, paths);
    ASSERT_TRUE(server->start());
    // The writer is opened before the path is replaced, so it still refers to the FIFO the channel
    // reads.
    const int writer = ::open(paths.requestPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string link = directory + "/link";
    ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
    // rename swaps the link in over the FIFO's path in one step; the channel's next open of that
    // path then fails.
    ASSERT_EQ(::rename(link.c_str(), paths.requestPath.c_str()), 0);
    ASSERT_EQ(::write(writer, "VERSION\n", 8), 8);
    ::close(writer);

    const std::string failure = "IPC Server failed to open server pipe, error 40 (";
    // Matches only the start of a line, since the system's text for the error follows the
    // parenthesis.
    auto opened = [&] {
        for (const std::string& line : log.texts())
            if (line.rfind(failure, 0) == 0)
                return true;
        return false;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (!opened() && std::chrono::steady_clock::now() < deadline) {
        dispatchPending();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(opened());
    // The pipe thread has ended and taken its paths with it.
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while ((exists(paths.requestPath) || exists(paths.responsePath)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(exists(paths.requestPath));
    EXPECT_FALSE(exists(paths.responsePath));

    std::string socketAnswer;
    std::atomic<bool> answered{false};
    std::thread socketClient([&] {
        int fd = connectSocket();
        ::send(fd, "IS SERVICE\x04", 11, MSG_NOSIGNAL);
        socketAnswer = readAll(fd);
        ::close(fd);
        answered = true;
    });
    // The main thread's queue must be served here, or the socket request would never be answered.
    while (!answered) {
        dispatchPending();
        std::this_thread::sleep_for(1ms);
    }
    socketClient.join();
    EXPECT_EQ(socketAnswer, "TRUE");
    server->stop();
    EXPECT_FALSE(exists(paths.socketPath()));
}

TEST_F(Channels, ARequestRightAfterAWriterThatSentNothingIsAnswered)
{
    ChannelStop stop;
    std::atomic<bool> stopping{false};
    // The handler echoes the request, so each answer must equal what was sent.
    PipeChannel channel([](const wxString& request) { return toUtf8(request); }, paths, stop, stopping);
    // The channel must exist and have its first open of the request pipe done before serve runs on
    // its own thread.
    ASSERT_TRUE(stop.open() && channel.create() && channel.openFirstRequest());
    std::thread pipeThread([&] { channel.serve(); });
    // A client that gave up opens the request pipe once the channel reads it, and closes it;
    // the next client may come at once.
    for (int round = 0; round < 5000 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        // The blocking open returns once the channel has the pipe open for reading, and the
        // temporary UniqueFd goes out of scope at the end of the statement, so this writer sends
        // nothing.
        EXPECT_TRUE(UniqueFd(::open(paths.requestPath.c_str(), O_WRONLY | O_CLOEXEC)).valid());
        // The next client comes a little later each round, so that some round meets the channel
        // just after it read the end of the last writer.
        const auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 64);
        while (std::chrono::steady_clock::now() < next) {
        }
        wxString answer, error;
        EXPECT_TRUE(sendRequestViaPipes("VERSION", answer, error)) << error;
        EXPECT_EQ(answer, "VERSION");
    }
    // stopping is set before the stop is raised, so the woken channel sees that it must end.
    stopping = true;
    stop.raise();
    pipeThread.join();
}

TEST_F(Channels, ServeAnswersOverBothChannels)
{
    // As a service the server answers "IS SERVICE" with TRUE over the pipes, while the socket asks
    // for the version.
    auto server = std::make_unique<PosixIPCServer>(testApplication(), true, paths);
    ASSERT_TRUE(server->start());
    wxString pipeAnswer, pipeError;
    std::string socketAnswer;
    std::atomic<int> done{0};
    std::thread pipeClient([&] {
        sendRequestViaPipes("IS SERVICE", pipeAnswer, pipeError);
        ++done;
    });
    std::thread socketClient([&] {
        int fd = connectSocket();
        ::send(fd, "VERSION\x04", 8, MSG_NOSIGNAL);
        socketAnswer = readAll(fd);
        ::close(fd);
        ++done;
    });
    // Both clients wait on the main thread's queue, so this thread dispatches it until both have
    // their answers.
    while (done < 2) {
        dispatchPending();
        std::this_thread::sleep_for(1ms);
    }
    pipeClient.join();
    socketClient.join();
    EXPECT_EQ(pipeAnswer, "TRUE") << pipeError;
    EXPECT_EQ(socketAnswer, "5.4.9");
    server->stop();
}

} // namespace
