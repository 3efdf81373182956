#pragma once

// Sees the events queued on the application object at the moment they are queued, on the
// posting thread, before the main thread handles them. A test that must act while its own
// event still waits (the main thread is busy elsewhere, as it would be inside a stop) waits
// here for exactly that event; "some event is pending" can be any other test's or
// component's.
//
// The unit binary's application object (PostWatchingApp, made in main.cpp) reports every
// queued event; a PostWatch counts those of its id, and of its address when it gives a
// matcher, queued while it exists. Any thread queues; waitFor runs on the test's thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <wx/app.h>
#include <wx/event.h>

class PostWatch {
public:
    using Match = std::function<bool(const wxThreadEvent&)>;

    explicit PostWatch(int id, Match match = {}) : id(id), match(std::move(match))
    {
        std::lock_guard<std::mutex> guard(lock());
        watches().push_back(this);
    }
    ~PostWatch()
    {
        std::lock_guard<std::mutex> guard(lock());
        auto& all = watches();
        for (auto it = all.begin(); it != all.end(); ++it)
            if (*it == this) {
                all.erase(it);
                break;
            }
    }
    PostWatch(const PostWatch&) = delete;
    PostWatch& operator=(const PostWatch&) = delete;

    // True once count events of the watch have been queued, false when patienceMs ran out first.
    bool waitFor(size_t count, int patienceMs)
    {
        std::unique_lock<std::mutex> guard(lock());
        return posted().wait_for(guard, std::chrono::milliseconds(patienceMs), [&] { return seen >= count; });
    }

    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock());
        return seen;
    }

    // Called by the application object for each event it queues, before the event is handed
    // to the main thread (which may delete it at once).
    static void notePosted(const wxEvent& event)
    {
        const auto* threadEvent = dynamic_cast<const wxThreadEvent*>(&event);
        if (!threadEvent)
            return;
        std::lock_guard<std::mutex> guard(lock());
        bool any = false;
        for (PostWatch* watch : watches())
            if (watch->id == event.GetId() && (!watch->match || watch->match(*threadEvent))) {
                ++watch->seen;
                any = true;
            }
        if (any)
            posted().notify_all();
    }

private:
    static std::mutex& lock()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::condition_variable& posted()
    {
        static std::condition_variable condition;
        return condition;
    }
    static std::vector<PostWatch*>& watches()
    {
        static std::vector<PostWatch*> all;
        return all;
    }

    const int id;
    const Match match;
    size_t seen = 0;  // guarded by lock()
};

// The console application object of the unit binary: it tells the watches about every event
// queued on it, and can list the ids of those still waiting.
class PostWatchingApp : public wxAppConsole {
public:
    void QueueEvent(wxEvent* event) override
    {
        PostWatch::notePosted(*event);
        wxAppConsole::QueueEvent(event);
    }

    // The ids of the events queued and not handled yet, oldest first.
    std::vector<int> pendingIds()
    {
        std::vector<int> ids;
        wxCriticalSectionLocker guard(m_pendingEventsLock);
        if (m_pendingEvents)
            for (wxList::compatibility_iterator node = m_pendingEvents->GetFirst(); node; node = node->GetNext())
                ids.push_back(static_cast<wxEvent*>(node->GetData())->GetId());
        return ids;
    }

    // Every thread that queues an event on the application waits until the returned guard
    // goes; for a test that must keep a queuing thread from its next step. The test's own
    // thread must queue nothing meanwhile.
    std::unique_ptr<wxCriticalSectionLocker> holdQueue()
    {
        return std::make_unique<wxCriticalSectionLocker>(m_pendingEventsLock);
    }
};
