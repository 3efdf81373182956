#pragma once

// A control request waiting for a later event: a device that becomes used or free, or a
// server's list of reverse clients.
//
// Threads: made and registered on the main thread, completed by the main thread's event
// handlers (or cancelled by stop), waited on and deleted by the request's IPC thread.
// mutex guards answer, done and cancelled; the identifying fields never change after
// construction.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <wx/string.h>

class ListenFor {
public:
    enum Kind { kUntilInUse = 0, kUntilNotInUse = 1 };

    // A device waiter: done when the device reaches the state of kind.
    ListenFor(uint32_t address, uint16_t connectionId, int kind);
    // A keyed waiter: done when an answer for key arrives; that answer becomes the request's.
    explicit ListenFor(const wxString& key);

    const uint32_t address;
    const uint16_t connectionId;
    const wxString key;
    const int kind;
    const bool useAnswer;
    const wxString failAnswer{"FAILED"};

    void complete();
    void completeWith(const wxString& text);
    // Shutdown: ends the wait at once with text as the request's answer.
    void cancel(const wxString& text);

    // The request's final answer: dispatcherAnswer when the awaited event came in time (or the
    // waiter's own answer for a keyed waiter), failAnswer when it did not.
    wxString waitFor(const wxString& dispatcherAnswer, std::chrono::milliseconds timeout);

private:
    std::mutex mutex;
    std::condition_variable condition;
    wxString answer;
    bool done = false;
    bool cancelled = false;
};
