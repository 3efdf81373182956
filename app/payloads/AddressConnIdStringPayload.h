#pragma once

#include <cstdint>

#include <wx/string.h>

#include "app/payloads/SerializablePayload.h"

// A device and one text (a password, a script pair, a custom event or a port name,
// by event id).
class AddressConnIdStringPayload : public SerializablePayload {
public:
    AddressConnIdStringPayload() = default;
    AddressConnIdStringPayload(uint32_t address, uint16_t connectionId, const wxString& string)
        : address(address), connectionId(connectionId), string(string)
    {
    }

    PORTVANE_SERIALIZABLE(AddressConnIdStringPayload)

    template <class Self, class Visitor>
    static void fields(Self& self, Visitor& v)
    {
        v.unsignedField("address", self.address);
        v.field("connectionId", self.connectionId);
        v.field("string", self.string);
    }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    wxString string;
};
