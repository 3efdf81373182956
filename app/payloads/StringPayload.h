/*
 * Wraps one text under the attribute "string", so any event that needs only text can be written as
 * XML and read back.
 */
#pragma once

#include <cstdint>

#include <wx/string.h>

#include "app/payloads/SerializablePayload.h"

// One text whose meaning depends on the event.
class StringPayload : public SerializablePayload {
public:
    StringPayload() = default;
    explicit StringPayload(const wxString& string)
        : string(string)
    {
    }

    PORTVANE_SERIALIZABLE(StringPayload)

    template <class Self, class Visitor>
    static void fields(Self& self, Visitor& v)
    {
        v.field("string", self.string);
    }

    wxString string;
};
