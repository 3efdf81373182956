/*
 * Identifies the device whose auto-use rule is toggled, by server serial, name and interface, by
 * product and vendor ids, and by address and connection id, together with its state byte. It is
 * written and read as one XML element.
 */
#pragma once

#include <cstdint>

#include <wx/string.h>

#include "app/payloads/SerializablePayload.h"

// Toggle an auto-use rule; state is the device's state byte. The product id comes
// before the vendor id here, in fields and attributes alike.
class ToggleAutoUsePayload : public SerializablePayload {
public:
    ToggleAutoUsePayload() = default;
    ToggleAutoUsePayload(const wxString& serverSerial, const wxString& serverName, const wxString& serverInterfaceName, uint16_t idProduct, uint16_t idVendor, uint32_t address, uint16_t connectionId, uint8_t state)
        : serverSerial(serverSerial), serverName(serverName), serverInterfaceName(serverInterfaceName), idProduct(idProduct), idVendor(idVendor), address(address), connectionId(connectionId), state(state)
    {
    }

    PORTVANE_SERIALIZABLE(ToggleAutoUsePayload)

    template <class Self, class Visitor>
    static void fields(Self& self, Visitor& v)
    {
        v.field("serverSerial", self.serverSerial);
        v.field("serverName", self.serverName);
        v.field("serverInterfaceName", self.serverInterfaceName);
        v.field("idProduct", self.idProduct);
        v.field("idVendor", self.idVendor);
        // Only address is read strtoul-style, so text that is too large or has no digits gives 0,
        // while the 16-bit and 8-bit fields keep their low bits.
        v.unsignedField("address", self.address);
        v.field("connectionId", self.connectionId);
        // The state keeps only its low 8 bits, so "258" reads back as 2.
        v.field("state", self.state);
    }

    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    uint16_t idProduct = 0;
    uint16_t idVendor = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0;
};
