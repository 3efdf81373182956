/*
 * Builds thread events that count themselves in a shared backlog from construction to destruction,
 * and queues them on the application object. Posting threads can call waitForEventRoom to block
 * while the backlog is at kEventBacklogLimit. The destructor of the event that brings the count
 * back below the limit wakes those threads.
 */
#include "app/EventBus.h"

#include <cxxabi.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

// Incremented by each CountedThreadEvent constructor and decremented by its destructor, so it
// counts live events.
std::atomic<size_t> backlog{0};

// Leaked on purpose: events may still be destroyed while the process ends.
std::mutex& roomLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

std::condition_variable& roomCondition()
{
    static auto* condition = new std::condition_variable;
    return *condition;
}

class CountedThreadEvent : public wxThreadEvent {
public:
    explicit CountedThreadEvent(int id) : wxThreadEvent(wxEVT_THREAD, id) { backlog.fetch_add(1); }
    CountedThreadEvent(const CountedThreadEvent&) = delete;
    ~CountedThreadEvent() override
    {
        // Counting down passes the limit exactly once per crossing: only then is anyone woken.
        if (backlog.fetch_sub(1) == kEventBacklogLimit)
            wakeEventRoomWaiters();
    }
};

} // namespace

wxThreadEvent* makeThreadEvent(int id)
{
    return new CountedThreadEvent(id);
}

size_t eventBacklog()
{
    return backlog.load();
}

void waitForEventRoom(const std::atomic<bool>& giveUp)
{
    // Fast path without the lock while there is room.
    if (backlog.load() < kEventBacklogLimit)
        return;
    std::unique_lock<std::mutex> lock(roomLock());
    // The predicate is checked again under the lock, so a spurious wakeup keeps waiting unless
    // there is room or giveUp is set.
    roomCondition().wait(lock, [&] { return backlog.load() < kEventBacklogLimit || giveUp.load(); });
}

void wakeEventRoomWaiters()
{
    {
        // Taking the lock waits out any waiter between its predicate check and its wait, so the
        // notify below cannot be lost.
        std::lock_guard<std::mutex> lock(roomLock());
    }
    roomCondition().notify_all();
}

void queueOnApplication(wxThreadEvent* event)
{
    wxEvtHandler* app = wxTheApp;
    if (!app) {
        // No one takes ownership, so the event is deleted here; its destructor still counts it
        // down.
        delete event;
        return;
    }
    wxQueueEvent(app, event);
}

void postEvent(int id)
{
    queueOnApplication(makeThreadEvent(id));
}

void postStringEvent(int id, const wxString& text)
{
    wxThreadEvent* event = makeThreadEvent(id);
    event->SetString(text);
    queueOnApplication(event);
}

void postExtraLongEvent(int id, long value)
{
    wxThreadEvent* event = makeThreadEvent(id);
    event->SetExtraLong(value);
    queueOnApplication(event);
}

void detail::logForeignPayload(const wxThreadEvent& event, const char* expected)
{
    int status = 0;
    // The demangled name is malloc'd, hence std::free; on failure it is null and the raw name is
    // logged.
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(expected, nullptr, nullptr, &status),
                                                         &std::free);
    wxLogDebug("Event %d dropped: its payload is not a %s", event.GetId(), readable ? readable.get() : expected);
}

void EventBindings::unbindAll()
{
    for (const Token& token : tokens)
        EventRouter::instance().remove(token.id, token.order);
    // Emptied afterwards, so a second call, such as the destructor's, removes nothing.
    tokens.clear();
}
