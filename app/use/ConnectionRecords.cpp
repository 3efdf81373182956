// The application's record of every live connection, kept from the connections' snapshots.

#include <algorithm>

#include "app/LocalApplication.h"
#include "app/payloads/ConnectionEvent.h"

void LocalApplication::handleConnectionEvent(wxThreadEvent& event)
{
    event.Skip();
    ConnectionEvent snapshot;
    if (!takePayload(event, snapshot))
        return;
    wxMutexLocker lock(connectionsLock);
    if (snapshot.state & (0x01 | 0x04)) {
        auto& record = connections[snapshot.connectionId];
        if (!record)
            record = std::make_unique<ConnectionState>();
        record->connection = std::make_unique<ConnectionEvent>(snapshot);
        return;
    }
    connections.erase(snapshot.connectionId);
    auto forget = [&](std::vector<QualifiedAddressPayload>& list) {
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const QualifiedAddressPayload& d) { return d.connectionId == snapshot.connectionId; }),
                   list.end());
    };
    forget(waitingDevices);
    forget(kickedDevices);
}
