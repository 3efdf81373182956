#include "ipc/SyncClass.h"

#include "app/Utf8Text.h"
#include "ipc/ListenFor.h"

SyncClass::SyncClass() = default;

SyncClass::~SyncClass() = default;

void SyncClass::attachListenFor(std::unique_ptr<ListenFor> waiter)
{
    std::lock_guard<std::mutex> lock(mutex);
    listenFor = std::move(waiter);
}

void SyncClass::offerDirectWriter(DirectWriter write)
{
    std::lock_guard<std::mutex> lock(mutex);
    directWriter = std::move(write);
}

void SyncClass::complete(wxString&& text)
{
    // Longer answers are left to the asking thread: converting and sending them is not the
    // main thread's work.
    constexpr size_t kDirectLimit = 4096;
    std::lock_guard<std::mutex> lock(mutex);
    if (done)
        return;
    if (directWriter && !builder && !listenFor && text.length() <= kDirectLimit) {
        direct = true;
        directBytes = toUtf8(text);
        delivered = directWriter(directBytes);
    } else {
        answer.swap(text);
    }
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
    taken.text.swap(answer);
    taken.build.swap(builder);
    taken.direct = direct;
    taken.bytes.swap(directBytes);
    taken.delivered = delivered;
    return taken;
}

std::unique_ptr<ListenFor> SyncClass::takeListenFor()
{
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(listenFor);
}
