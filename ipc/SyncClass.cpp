#include "ipc/SyncClass.h"

#include "ipc/ListenFor.h"

SyncClass::SyncClass() = default;

SyncClass::~SyncClass() = default;

void SyncClass::attachListenFor(std::unique_ptr<ListenFor> waiter)
{
    std::lock_guard<std::mutex> lock(mutex);
    listenFor = std::move(waiter);
}

void SyncClass::complete(const wxString& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (done)
        return;
    answer = text;
    done = true;
    condition.notify_all();
}

wxString SyncClass::waitForAnswer()
{
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this] { return done; });
    return answer;
}

std::unique_ptr<ListenFor> SyncClass::takeListenFor()
{
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(listenFor);
}
