/*
 * Carries the settings that one connection's server reported as changed: its name and serial, and
 * its Farreach availability, switch, id, pin and authorization values.
 */
#pragma once

#include <array>
#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

// Settings a server reported as changed.
class ServerConfigChangedEvent : public wxObject {
public:
    ServerConfigChangedEvent() = default;
    // The id and pin arrays are taken by reference and copied into the event, so the caller may
    // reuse its arrays once the event is built.
    ServerConfigChangedEvent(uint16_t connectionId, const wxString& serverName, const wxString& serverSerial, uint8_t farreachAvailable, uint8_t farreachEnabled, const std::array<uint8_t, 16>& farreachId, const std::array<uint8_t, 4>& farreachPin, int8_t farreachAuthorized)
        : connectionId(connectionId), serverName(serverName), serverSerial(serverSerial), farreachAvailable(farreachAvailable), farreachEnabled(farreachEnabled), farreachId(farreachId), farreachPin(farreachPin), farreachAuthorized(farreachAuthorized)
    {
    }

    uint16_t connectionId = 0;
    wxString serverName;
    wxString serverSerial;
    uint8_t farreachAvailable = 0;
    uint8_t farreachEnabled = 0;
    std::array<uint8_t, 16> farreachId{};
    std::array<uint8_t, 4> farreachPin{};
    int8_t farreachAuthorized = 0;
};
