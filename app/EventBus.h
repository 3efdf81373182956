#pragma once

// Posting, reading and binding thread events on the application object.
//
// Every component talks to the others by queuing a wxThreadEvent (type wxEVT_THREAD, the
// EventId as its id) on the application object; handlers run on the main thread, one event
// at a time, newest binding first. Posting is allowed from any thread and never waits.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <typeinfo>
#include <vector>

#include <wx/app.h>
#include <wx/event.h>
#include <wx/log.h>

#include "app/EventAddress.h"
#include "app/EventRouter.h"

// Queues a fully built event on the application object, which takes ownership. Without an
// application object the event is dropped.
void queueOnApplication(wxThreadEvent* event);

// A new thread event that counts itself as waiting for the main thread from now until it has
// been handled (or dropped) and destroyed. Every event the helpers below post is one.
wxThreadEvent* makeThreadEvent(int id);

// The main thread handles events one at a time; a thread that posts on behalf of a peer
// (a server's message that becomes an event) first waits while this many are waiting, so
// the peer is held back where it sends instead of filling the event queue, and an exit
// request never queues behind more than this.
inline constexpr size_t kEventBacklogLimit = 2048;
// Events made by makeThreadEvent and not yet destroyed.
size_t eventBacklog();
// Any thread but the main one: waits while kEventBacklogLimit events or more wait. Returns
// at once when giveUp is set (wakeEventRoomWaiters makes a waiting thread see it).
void waitForEventRoom(const std::atomic<bool>& giveUp);
void wakeEventRoomWaiters();

void postEvent(int id);
void postStringEvent(int id, const wxString& text);
void postExtraLongEvent(int id, long value);

template <class T>
void postEvent(int id, const T& payload)
{
    wxThreadEvent* event = makeThreadEvent(id);
    event->SetPayload(payload);
    queueOnApplication(event);
}

namespace detail {
// Reads the payload of an event without the library's assertion on a class mismatch.
struct ThreadEventAccess : wxThreadEvent {
    static const wxAny& payloadOf(const wxThreadEvent& event)
    {
        return event.*(&ThreadEventAccess::m_payload);
    }
};
void logForeignPayload(const wxThreadEvent& event, const char* expected);
} // namespace detail

// Copies the event's payload into out when it is of class T. The control command "EVT" can
// post any id with any payload (or none), so every handler reads its data through this and
// drops an event whose payload is of another class.
template <class T>
bool takePayload(const wxThreadEvent& event, T& out)
{
    const wxAny& any = detail::ThreadEventAccess::payloadOf(event);
    if (!any.CheckType<T>()) {
        detail::logForeignPayload(event, typeid(T).name());
        return false;
    }
    out = any.As<T>();
    return true;
}

// True when the event carries any payload object (ids defined without one must not).
inline bool carriesPayload(const wxThreadEvent& event)
{
    return !detail::ThreadEventAccess::payloadOf(event).IsNull();
}

template <class T>
bool hasPayload(const wxThreadEvent& event)
{
    return detail::ThreadEventAccess::payloadOf(event).CheckType<T>();
}

// Address readers for addressed bindings (app/EventAddress.h), each reading the event the way
// the receivers' handlers tell whether it is theirs.

// The connection id in the event's extra long; -1 (every connection) and values no
// connection id can have tell nothing.
inline std::optional<EventAddress> connectionInExtraLong(const wxThreadEvent& event)
{
    const long value = event.GetExtraLong();
    if (value < 0 || value > 0xFFFF)
        return std::nullopt;
    return EventAddress::connection(static_cast<uint32_t>(value));
}

// The connectionId field of a payload of class T.
template <class T>
std::optional<EventAddress> connectionInPayload(const wxThreadEvent& event)
{
    if (!hasPayload<T>(event))
        return std::nullopt;
    return EventAddress::connection(detail::ThreadEventAccess::payloadOf(event).As<T>().connectionId);
}

// A server serial held in the field Serial of a payload of class T.
template <class T, wxString T::*Serial>
std::optional<EventAddress> serverInPayload(const wxThreadEvent& event)
{
    if (!hasPayload<T>(event))
        return std::nullopt;
    return EventAddress::server(detail::ThreadEventAccess::payloadOf(event).As<T>().*Serial);
}

// The bindings one receiver made on the application object (through app/EventRouter.h), so
// that teardown removes all of them. Main thread only.
class EventBindings {
public:
    EventBindings() = default;
    EventBindings(const EventBindings&) = delete;
    EventBindings& operator=(const EventBindings&) = delete;
    ~EventBindings() { unbindAll(); }

    template <class C>
    void bind(int id, void (C::*handler)(wxThreadEvent&), C* receiver)
    {
        tokens.push_back({id, EventRouter::instance().add(id, [handler, receiver](wxThreadEvent& event) {
                              (receiver->*handler)(event);
                          })});
    }

    // For receivers of which there is one per connection: the handler is called for the
    // events in which reader finds address, and for those in which it finds none; it must
    // pass on (Skip) every event whose address reader gives another address.
    template <class C>
    void bindAddressed(int id, void (C::*handler)(wxThreadEvent&), C* receiver, AddressReader reader,
                       const EventAddress& address)
    {
        tokens.push_back({id, EventRouter::instance().addAddressed(
                                  id, [handler, receiver](wxThreadEvent& event) { (receiver->*handler)(event); },
                                  reader, address)});
    }

    // Removes the bindings in the order they were made.
    void unbindAll();
    bool empty() const { return tokens.empty(); }

private:
    struct Token {
        int id;
        uint64_t order;
    };
    std::vector<Token> tokens;
};
