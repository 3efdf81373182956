#pragma once

// The shared part of the control server without any channel, on an application object of
// the test binary, and requests asked of it as a channel thread asks them. Main thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "app/LocalApplication.h"
#include "app/Utf8Text.h"
#include "ipc/IPCServer.h"

inline LocalApplication* testApplication()
{
    static LocalApplication* application = new LocalApplication(static_cast<wxAppConsole*>(wxTheApp));
    return application;
}

class InertServer : public IPCServer {
public:
    explicit InertServer(bool runningAsService = false, LocalApplication* application = testApplication())
        : IPCServer(application, runningAsService)
    {
    }
    bool start() override { return true; }

protected:
    void connectionThreadRoutine() override {}
};

// Runs the requests on their own threads while this thread serves the event queue, until all
// have their answers. event runs on this thread once readyForEvent says so.
inline std::vector<wxString> askTogether(IPCServer& server, std::vector<wxString> requests,
                                         std::function<bool()> readyForEvent = {}, std::function<void()> event = {})
{
    std::vector<wxString> answers(requests.size());
    std::atomic<size_t> finished{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < requests.size(); ++i)
        threads.emplace_back([&, i] {
            const std::string answer = server.processRequest(requests[i]);
            answers[i] = fromUtf8Strict(answer.data(), answer.size());
            ++finished;
        });
    bool fired = !event;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (finished < requests.size() && std::chrono::steady_clock::now() < deadline) {
        dispatchPending();
        if (!fired && readyForEvent()) {
            event();
            fired = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& t : threads)
        t.join();
    dispatchPending();
    return answers;
}

inline wxString ask(IPCServer& server, const wxString& request)
{
    return askTogether(server, {request}).front();
}
