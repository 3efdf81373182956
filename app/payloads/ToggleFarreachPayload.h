/*
 * Carries the switch value and the server serial for turning Farreach on or off, written and read
 * as one XML element.
 */
#pragma once

#include <cstdint>

#include <wx/string.h>

#include "app/payloads/SerializablePayload.h"

// Switch a server's Farreach feature; its attributes are written serial first.
class ToggleFarreachPayload : public SerializablePayload {
public:
    ToggleFarreachPayload() = default;
    ToggleFarreachPayload(bool on, const wxString& serverSerial)
        : on(on), serverSerial(serverSerial)
    {
    }

    PORTVANE_SERIALIZABLE(ToggleFarreachPayload)

    template <class Self, class Visitor>
    static void fields(Self& self, Visitor& v)
    {
        v.field("serverSerial", self.serverSerial);
        // Any text other than exactly "true", a missing attribute included, reads back as off.
        v.field("on", self.on);
    }

    bool on = false;
    wxString serverSerial;
};
