/*
 * Names one device by its address and connection id, can be written as XML and read back, and
 * compares equal only when both parts match.
 */
#pragma once

#include <cstdint>

#include <wx/string.h>

#include "app/payloads/SerializablePayload.h"

// A device named by its address on its server and the connection to that server.
class QualifiedAddressPayload : public SerializablePayload {
public:
    QualifiedAddressPayload() = default;
    QualifiedAddressPayload(uint32_t address, uint16_t connectionId)
        : address(address), connectionId(connectionId)
    {
    }

    PORTVANE_SERIALIZABLE(QualifiedAddressPayload)

    template <class Self, class Visitor>
    static void fields(Self& self, Visitor& v)
    {
        // Read strtoul-style: "-1" gives 4294967295, while "4294967296" or text without digits
        // gives 0.
        v.unsignedField("address", self.address);
        v.field("connectionId", self.connectionId);
    }

    uint32_t address = 0;
    uint16_t connectionId = 0;

    bool operator==(const QualifiedAddressPayload& other) const
    {
        return address == other.address && connectionId == other.connectionId;
    }
};
