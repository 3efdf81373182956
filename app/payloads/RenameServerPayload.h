/*
 * Pairs a server serial with the name to give that server, written as one XML element with the
 * serial before the name and read back the same way.
 */
#pragma once

#include <cstdint>

#include <wx/string.h>

#include "app/payloads/SerializablePayload.h"

// A new name for the server with this serial.
class RenameServerPayload : public SerializablePayload {
public:
    RenameServerPayload() = default;
    RenameServerPayload(const wxString& serverSerial, const wxString& serverName)
        : serverSerial(serverSerial), serverName(serverName)
    {
    }

    PORTVANE_SERIALIZABLE(RenameServerPayload)

    template <class Self, class Visitor>
    static void fields(Self& self, Visitor& v)
    {
        // A value whose parsed bytes are not strict UTF-8 reads back as the empty text.
        v.field("serverSerial", self.serverSerial);
        v.field("serverName", self.serverName);
    }

    wxString serverSerial;
    wxString serverName;
};
