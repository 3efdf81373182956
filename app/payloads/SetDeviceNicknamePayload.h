/*
 * Carries a new nickname for one device, named by address and connection id and also by vendor id,
 * product id and serial. It is written as one XML element in field order and read back the same
 * way.
 */
#pragma once

#include <cstdint>

#include <wx/string.h>

#include "app/payloads/SerializablePayload.h"

// A nickname for a device, sent to its server.
class SetDeviceNicknamePayload : public SerializablePayload {
public:
    SetDeviceNicknamePayload() = default;
    SetDeviceNicknamePayload(uint32_t address, uint16_t connectionId, uint16_t idVendor, uint16_t idProduct, const wxString& deviceSerial, const wxString& nickname)
        : address(address), connectionId(connectionId), idVendor(idVendor), idProduct(idProduct), deviceSerial(deviceSerial), nickname(nickname)
    {
    }

    PORTVANE_SERIALIZABLE(SetDeviceNicknamePayload)

    template <class Self, class Visitor>
    static void fields(Self& self, Visitor& v)
    {
        // The address goes through unsignedField, so on reading, a number above 4294967295 or a
        // value without digits gives 0 instead of wrapping.
        v.unsignedField("address", self.address);
        v.field("connectionId", self.connectionId);
        v.field("idVendor", self.idVendor);
        v.field("idProduct", self.idProduct);
        v.field("deviceSerial", self.deviceSerial);
        v.field("nickname", self.nickname);
    }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    wxString deviceSerial;
    wxString nickname;
};
