#pragma once

// One control request's rendezvous between the IPC thread that asked and the main thread
// that answers.
//
// Threads: the IPC thread that made it calls waitForAnswer and takeListenFor (and runs a
// deferred answer's builder); the main thread (the dispatcher, or stop during shutdown) calls
// complete, deferAnswer and attachListenFor. mutex guards answer, builder, done and
// listenFor.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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
    // For an answer too long to build on the main thread: once complete is called, the answer
    // is the UTF-8 text build returns, run by the waiting IPC thread instead of the text
    // complete was given; build must use only what it holds. Ignored when the request is
    // already answered.
    using Builder = std::function<std::string()>;
    void deferAnswer(Builder build);

    // The text given to complete, or the builder that makes the answer.
    struct Answer {
        wxString text;
        Builder build;
    };
    Answer waitForAnswer();
    std::unique_ptr<ListenFor> takeListenFor();

private:
    std::mutex mutex;
    std::condition_variable condition;
    wxString answer;
    Builder builder;
    bool done = false;
    std::unique_ptr<ListenFor> listenFor;
};
