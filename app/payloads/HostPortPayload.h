/*
 * Holds a server's host and port in a form that can be written as one XML element and read back
 * into the same fields.
 */
#pragma once

#include <cstdint>

#include <wx/string.h>

#include "app/payloads/SerializablePayload.h"

// A server's host and TCP port.
class HostPortPayload : public SerializablePayload {
public:
    HostPortPayload() = default;
    HostPortPayload(const wxString& host, int32_t port)
        : host(host), port(port)
    {
    }

    PORTVANE_SERIALIZABLE(HostPortPayload)

    template <class Self, class Visitor>
    static void fields(Self& self, Visitor& v)
    {
        v.field("host", self.host);
        // The port is read atoi-style, so a missing attribute gives 0 and text such as "80x" gives
        // 80.
        v.field("port", self.port);
    }

    wxString host;
    int32_t port = 0;
};
