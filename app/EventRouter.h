#pragma once

// The table of every binding on the application object, by event id. The library keeps the
// bindings of an object in one list and walks all of it for every event; with a few dozen
// bindings per connection that walk grew with the number of servers and became most of the
// main thread's work. The router is bound once on the application object, for every id, and
// finds the bindings of the event's id directly.
//
// Dispatch keeps the library's rules: the bindings of the id are called newest first; one
// that calls Skip() passes the event on to the next older one, one that does not ends the
// dispatch; a binding made while an event is dispatched does not see that event, one removed
// meanwhile is not called any more. When no binding ends the dispatch, the event is passed on
// to whatever else is bound on the application object.
//
// Addressed bindings (one receiver per connection) add one rule: when the id's address
// reader finds an address in the event, the addressed bindings of other addresses are left
// out, because each of them would only have passed the event on. So an event for one
// connection costs the same with one connection or a thousand.
//
// Threads: the main thread only, like binding on the library's objects.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include <wx/event.h>

#include "app/EventAddress.h"

class EventRouter {
public:
    using Handler = std::function<void(wxThreadEvent&)>;

    static EventRouter& instance();

    // Adds a binding of id and returns its token for remove. An addressed binding gives the
    // reader of the id (the same for every addressed binding of one id) and its address.
    uint64_t add(int id, Handler handler);
    uint64_t addAddressed(int id, Handler handler, AddressReader reader, const EventAddress& address);
    void remove(int id, uint64_t token);

    // Bindings of an id, and of every id that has any, for tests.
    size_t bindingCount(int id) const;
    std::map<int, size_t> bindingCounts() const;

private:
    EventRouter() = default;

    using Ordered = std::map<uint64_t, std::shared_ptr<const Handler>>;
    struct IdTable {
        Ordered all;
        Ordered unaddressed;
        std::unordered_map<EventAddress, Ordered, EventAddress::Hash> byAddress;
        // Where each addressed binding is listed, for remove.
        std::map<uint64_t, EventAddress> addressOf;
        AddressReader reader = nullptr;
    };

    uint64_t insert(int id, Handler handler, AddressReader reader, const std::optional<EventAddress>& address);
    void bindToApplication();
    void dispatch(wxThreadEvent& event);
    // The newest binding of the id older than the order before; null when none is left.
    std::shared_ptr<const Handler> next(int id, const std::optional<EventAddress>& address, uint64_t& before) const;

    std::unordered_map<int, IdTable> tables;
    uint64_t nextOrder = 1;
    wxEvtHandler* boundTo = nullptr;
};
