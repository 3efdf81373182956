#pragma once

// Payloads that write themselves as one XML element and read themselves back, so that the
// control command "EVT" can post any event with its payload.
//
// Each subclass lists its fields once, in attribute order, in a static fields(self, visitor)
// template; the writer and the reader below walk that list.

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

namespace tinyxml2 {
class XMLPrinter;
class XMLElement;
} // namespace tinyxml2

class SerializablePayload : public wxObject {
public:
    // The payload as one element named after its class, "eventId" first, then one attribute
    // per field; the element is followed by a line feed.
    virtual wxString serialize(int eventId) const = 0;
    // Reads the fields from the attributes of the text's first element. False, with nothing
    // changed, when the text is not well-formed XML or holds no element.
    virtual bool deserialize(const wxString& xml) = 0;
};

// Writes fields as attributes of an open element.
class PayloadXmlWriter {
public:
    explicit PayloadXmlWriter(tinyxml2::XMLPrinter& printer) : printer(printer) {}
    void field(const char* name, const wxString& value);
    void field(const char* name, bool value);
    void field(const char* name, uint8_t value);
    void field(const char* name, uint16_t value);
    void field(const char* name, uint32_t value);
    void field(const char* name, int32_t value);
    void unsignedField(const char* name, uint32_t value) { field(name, value); }

private:
    tinyxml2::XMLPrinter& printer;
};

// Reads fields from an element's attributes; a missing attribute reads as the empty text.
class PayloadXmlReader {
public:
    explicit PayloadXmlReader(const tinyxml2::XMLElement& element) : element(element) {}
    void field(const char* name, wxString& value);
    // True exactly for the text "true".
    void field(const char* name, bool& value);
    // Signed decimal, the field keeping the low-order bits that fit its width.
    void field(const char* name, uint8_t& value);
    void field(const char* name, uint16_t& value);
    void field(const char* name, uint32_t& value);
    void field(const char* name, int32_t& value);
    // Unsigned decimal; a number that does not fit 32 bits, or no digits, gives 0.
    void unsignedField(const char* name, uint32_t& value);

private:
    const char* text(const char* name) const;
    const tinyxml2::XMLElement& element;
};

namespace payloadxml {
// A signed decimal number read like atoi (leading blanks, one sign, digits up to the first
// other character, none gives 0), keeping the low 32 bits of a number too long for them.
int32_t readInt32(const char* text);
// Parses xml and calls read with its first element; false when that fails.
bool parseFirstElement(const wxString& xml, void (*read)(const tinyxml2::XMLElement&, void*), void* target);
wxString write(const char* className, int eventId, void (*writeFields)(PayloadXmlWriter&, const void*),
               const void* source);
} // namespace payloadxml

#define PORTVANE_SERIALIZABLE(Class)                                                                  \
    wxString serialize(int eventId) const override                                                    \
    {                                                                                                 \
        return payloadxml::write(#Class, eventId,                                                     \
                                 [](PayloadXmlWriter& w, const void* p) {                             \
                                     fields(*static_cast<const Class*>(p), w);                        \
                                 },                                                                   \
                                 this);                                                               \
    }                                                                                                 \
    bool deserialize(const wxString& xml) override                                                    \
    {                                                                                                 \
        return payloadxml::parseFirstElement(                                                         \
            xml,                                                                                      \
            [](const tinyxml2::XMLElement& e, void* p) {                                              \
                PayloadXmlReader r(e);                                                                \
                fields(*static_cast<Class*>(p), r);                                                   \
            },                                                                                        \
            this);                                                                                    \
    }
