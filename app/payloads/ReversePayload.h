/*
 * Names a client host and port for the reverse-connection list of the server with serverSerial,
 * written and read as one XML element.
 */
#pragma once

#include <cstdint>

#include <wx/string.h>

#include "app/payloads/SerializablePayload.h"

// A client host and port for a server's reverse-connection list.
class ReversePayload : public SerializablePayload {
public:
    ReversePayload() = default;
    ReversePayload(const wxString& serverSerial, const wxString& clientHost, uint32_t clientPort)
        : serverSerial(serverSerial), clientHost(clientHost), clientPort(clientPort)
    {
    }

    PORTVANE_SERIALIZABLE(ReversePayload)

    template <class Self, class Visitor>
    static void fields(Self& self, Visitor& v)
    {
        v.field("serverSerial", self.serverSerial);
        v.field("clientHost", self.clientHost);
        // Unlike unsignedField, this keeps the low 32 bits, so "-1" reads as 4294967295 and
        // "4294967297" as 1.
        v.field("clientPort", self.clientPort);
    }

    wxString serverSerial;
    wxString clientHost;
    uint32_t clientPort = 0;
};
