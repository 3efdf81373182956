/*
 * A one-shot, mutex-guarded hand-over of an answer. complete sets done and wakes the waiting
 * thread, and waitForAnswer swaps the text and builder out.
 */
#include "ipc/SyncClass.h"

#include "ipc/ListenFor.h"

SyncClass::SyncClass() = default;

SyncClass::~SyncClass() = default;

void SyncClass::attachListenFor(std::unique_ptr<ListenFor> waiter)
{
    std::lock_guard<std::mutex> lock(mutex);
    listenFor = std::move(waiter);
}

void SyncClass::complete(wxString&& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (done)
        return;
    answer.swap(text);
    done = true;
    condition.notify_all();
}

void SyncClass::deferAnswer(Builder build)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (done)
        return;
    builder = std::move(build);
}

SyncClass::Answer SyncClass::waitForAnswer()
{
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this] { return done; });
    Answer taken;
    // Swapping moves the answer out without a copy and leaves the members empty, so a second call
    // returns nothing.
    taken.text.swap(answer);
    taken.build.swap(builder);
    return taken;
}

std::unique_ptr<ListenFor> SyncClass::takeListenFor()
{
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(listenFor);
}
