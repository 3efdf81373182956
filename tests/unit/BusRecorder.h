#pragma once

// Records every event of the given ids that reaches it on the application object, and passes
// each one on. Bound when it is made: a recorder made before a component sees an event only
// after that component's handlers (newest binding first), and only when they pass it on.

#include <initializer_list>
#include <memory>
#include <vector>

#include "app/EventIds.h"

#include "app/EventBus.h"

class BusRecorder {
public:
    BusRecorder(std::initializer_list<int> ids) : BusRecorder(std::vector<int>(ids)) {}
    explicit BusRecorder(const std::vector<int>& ids)
    {
        for (int id : ids)
            bindings.bind(id, &BusRecorder::take, this);
    }

    // Every event a server message can turn into.
    static std::vector<int> serverMessageEvents()
    {
        return {EVT_DEVICE_STATE,
                EVT_BIND_ACK,
                EVT_DEVICE_BOUND,
                EVT_UNBIND_ACK,
                EVT_DISPLAY_COALESCABLE_MESSAGE_BOX,
                EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                EVT_SERVER_CONFIG_CHANGED,
                EVT_SERVER_ADMIN_START,
                EVT_REMOTE_EXEC_RESPONSE,
                EVT_LIST_REVERSE_CLIENTS_ACK,
                EVT_SERVER_TEXT,
                EVT_GET_TIME_IN_USE_ACK,
                EVT_USE_DEVICE};
    }

    void take(wxThreadEvent& event)
    {
        event.Skip();
        events.emplace_back(static_cast<wxThreadEvent*>(event.Clone()));
    }

    // The ids of the recorded events, oldest first.
    std::vector<int> ids() const
    {
        std::vector<int> out;
        for (const auto& event : events)
            out.push_back(event->GetId());
        return out;
    }

    // The payloads of the recorded events of one id that carry a T.
    template <class T>
    std::vector<T> payloads(int id) const
    {
        std::vector<T> out;
        for (const auto& event : events) {
            T payload;
            if (event->GetId() == id && hasPayload<T>(*event) && takePayload(*event, payload))
                out.push_back(payload);
        }
        return out;
    }

    size_t count(int id) const
    {
        size_t n = 0;
        for (const auto& event : events)
            n += event->GetId() == id ? 1 : 0;
        return n;
    }

    void clear() { events.clear(); }

    std::vector<std::unique_ptr<wxThreadEvent>> events;

private:
    EventBindings bindings;
};
