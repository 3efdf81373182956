#pragma once

// What the TLS transport tests share: settings, a stand-in for the main thread's password
// handler, connecting while the main thread dispatches events, and sample messages.

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include <wx/thread.h>

#include "MemoryConfigApplication.h"
#include "TestSupport.h"
#include "TlsPeers.h"
#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/payloads/GetPasswordPayload.h"
#include "net/Message.h"
#include "net/TCPTransport.h"

// An application whose settings point at the test CA, and at a client certificate when one
// is given.
class TlsSettings : public MemoryConfigApplication {
public:
    explicit TlsSettings(const std::string& clientCertificateSetting = "",
                         const std::string& caFile = TestCertificates::get().path("ca"))
    {
        writeConfigString("/General/SSLCAFile", caFile);
        writeConfigString("/General/SSLClientCert", clientCertificateSetting);
    }
};

// Answers the password requests that reach the main thread with the given texts in order
// (the empty text once they run out), the way a front end with a prompt would.
class PasswordAnswerer : public wxEvtHandler {
public:
    explicit PasswordAnswerer(std::deque<wxString> answers = {}) : answers(std::move(answers))
    {
        bindings.bind(EVT_SYNCHRONOUS_GET_PASSWORD, &PasswordAnswerer::onRequest, this);
    }

    int requests = 0;
    wxString lastPrompt;

private:
    void onRequest(wxThreadEvent& event)
    {
        GetPasswordPayload request;
        if (!takePayload(event, request))
            return;
        ++requests;
        lastPrompt = request.prompt;
        wxString answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        wxMutexLocker lock(*request.mutex);
        *request.password = answer;
        *request.done = true;
        request.condition->Signal();
    }

    std::deque<wxString> answers;
    EventBindings bindings;
};

// Runs connect on a thread, as a connection's connect thread does, while this (main) thread
// handles the events it posts.
inline wxString connectWhileDispatching(TCPTransport& transport)
{
    std::atomic<bool> done{false};
    wxString result;
    std::thread worker([&] {
        result = transport.connect();
        done.store(true);
    });
    while (!done.load()) {
        dispatchPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    worker.join();
    dispatchPending();
    return result;
}

// The protocol test server's sample pattern: payload byte i is i % 251.
inline MsgPtr sampleMessage(uint32_t length, uint8_t type = MSG_DEVICE_INFO)
{
    MsgPtr message = allocMessage(type, length);
    uint8_t* payload = msgPayload(message.get());
    for (uint32_t i = 0; i < length; ++i)
        payload[i] = static_cast<uint8_t>(i % 251);
    return message;
}

inline bool hasSamplePayload(const MsgHeader* message)
{
    const uint8_t* payload = msgPayload(message);
    for (uint32_t i = 0; i < message->payloadLength; ++i)
        if (payload[i] != i % 251)
            return false;
    return true;
}

// A transport whose handshake limits are short enough for tests.
class ShortHandshakeTransport : public TCPTransport {
public:
    ShortHandshakeTransport(int socket, Application* application, const wxString& host, int port, int idleMs,
                            int deadlineMs)
        : TCPTransport(socket, application, host, port, true)
    {
        handshakeIdleMs = idleMs;
        handshakeDeadlineMs = deadlineMs;
    }
};
