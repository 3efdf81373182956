#pragma once

// Whom an event is for, when many receivers of one kind share its id: every connection binds
// the close request, every protocol handler the device requests. A receiver of that kind
// binds with its own address (app/EventBus.h, EventBindings::bindAddressed) and the router
// hands it only the events whose address is its own, instead of letting every receiver look
// and pass the event on.
//
// An address reader takes the address out of an event the same way the receiver's handler
// tells whether the event is its own. When it cannot tell (the payload is not of the id's
// class, or the extra long names every connection or none at all), it says so and every
// receiver of the id looks at the event itself, as it always may.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <wx/event.h>
#include <wx/string.h>

class EventAddress {
public:
    // A connection by its id.
    static EventAddress connection(uint32_t connectionId) { return EventAddress(false, connectionId, {}); }
    // Every connection to a server, by the serial of its hello (exact, letter case counts).
    static EventAddress server(const wxString& serial) { return EventAddress(true, 0, serial.ToStdWstring()); }

    bool operator==(const EventAddress& other) const
    {
        return byServer == other.byServer && connectionId == other.connectionId && serial == other.serial;
    }
    bool operator!=(const EventAddress& other) const { return !(*this == other); }

    size_t hash() const
    {
        return byServer ? std::hash<std::wstring>()(serial) : std::hash<uint32_t>()(connectionId);
    }

    struct Hash {
        size_t operator()(const EventAddress& address) const { return address.hash(); }
    };

private:
    EventAddress(bool byServer, uint32_t connectionId, std::wstring serial)
        : byServer(byServer), connectionId(connectionId), serial(std::move(serial))
    {
    }

    bool byServer;
    uint32_t connectionId;
    std::wstring serial;
};

// Reads the address out of an event; nullopt when it cannot tell (app/EventBus.h has the
// readers the receivers use).
using AddressReader = std::optional<EventAddress> (*)(const wxThreadEvent& event);
