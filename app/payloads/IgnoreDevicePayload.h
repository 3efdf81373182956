/*
 * Describes a device kind to ignore, by vendor and product id on one connection, optionally
 * narrowed to one serial. The EVT command can post it as one XML element, and it is read back in
 * the same attribute order.
 */
#pragma once

#include <cstdint>

#include <wx/string.h>

#include "app/payloads/SerializablePayload.h"

// Ignore a device kind (optionally only the one with this serial).
class IgnoreDevicePayload : public SerializablePayload {
public:
    IgnoreDevicePayload() = default;
    IgnoreDevicePayload(uint16_t idVendor, uint16_t idProduct, uint16_t connectionId, const wxString& deviceSerial, bool qualifyBySerial)
        : idVendor(idVendor), idProduct(idProduct), connectionId(connectionId), deviceSerial(deviceSerial), qualifyBySerial(qualifyBySerial)
    {
    }

    PORTVANE_SERIALIZABLE(IgnoreDevicePayload)

    template <class Self, class Visitor>
    static void fields(Self& self, Visitor& v)
    {
        v.field("idVendor", self.idVendor);
        v.field("idProduct", self.idProduct);
        v.field("connectionId", self.connectionId);
        v.field("deviceSerial", self.deviceSerial);
        // Only the exact text "true" reads as true, so "1", "TRUE" or a missing attribute turns
        // serial qualification off.
        v.field("qualifyBySerial", self.qualifyBySerial);
    }

    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t connectionId = 0;
    wxString deviceSerial;
    bool qualifyBySerial = false;
};
