#pragma once

#include <array>
#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// One device of a server as the server last reported it. The field names are also the
// attribute names of the "device" element of the XML client state.
class DeviceEvent : public wxObject {
public:
    // This client's connection is the one that uses the device, as the server last reported:
    // the server copies its identity for this connection into every device, and the identity of
    // the user's connection beside it.
    bool heldByThisClient() const { return boundConnectionUUID == connectionUUID; }

    wxString vendor;
    wxString product;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    // The two low bits of the server's state byte: 0x02 in use (by this or another client),
    // 0x01 kept for the device-use commands that test it; no other bit is ever set.
    uint8_t state = 0;
    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    wxString deviceSerial;
    std::array<uint8_t, 16> connectionUUID{};
    // Equal to connectionUUID exactly when this client uses the device (heldByThisClient).
    std::array<uint8_t, 16> boundConnectionUUID{};
    // The four IPv4 bytes in the order the server sent them.
    uint32_t boundConnectionIp = 0;
    std::array<uint8_t, 16> boundConnectionIp6{};
    wxString boundClientHostname;
    wxString nickname;
    wxString clientId;
    uint8_t numConfigurations = 0;
    uint8_t numInterfacesInFirstConfiguration = 0;
    uint8_t firstInterfaceClass = 0;
    uint8_t firstInterfaceSubClass = 0;
    uint8_t firstInterfaceProtocol = 0;
    bool hideClientInfo = false;
};
