#pragma once

// One control request's rendezvous between the IPC thread that asked and the main thread
// that answers.
//
// Threads: the IPC thread that made it calls waitForAnswer and takeListenFor; the main thread
// (the dispatcher, or stop during shutdown) calls complete and attachListenFor. mutex guards
// answer, done and listenFor.

#include <condition_variable>
#include <memory>
#include <mutex>

#include <wx/string.h>

class ListenFor;

class SyncClass {
public:
    SyncClass();
    ~SyncClass();
    SyncClass(const SyncClass&) = delete;
    SyncClass& operator=(const SyncClass&) = delete;

    // A waiter for a later event; the request's IPC thread waits on it after the answer.
    void attachListenFor(std::unique_ptr<ListenFor> waiter);
    // Hands the answer to the waiting thread. Only the first call counts, so an answer that
    // shutdown forced is not overwritten. The text is taken over, not copied: a report can be
    // megabytes of wide characters, and the main thread waits for every copy.
    void complete(wxString&& text);

    wxString waitForAnswer();
    std::unique_ptr<ListenFor> takeListenFor();

private:
    std::mutex mutex;
    std::condition_variable condition;
    wxString answer;
    bool done = false;
    std::unique_ptr<ListenFor> listenFor;
};
