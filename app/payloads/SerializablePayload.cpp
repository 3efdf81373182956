#include "app/payloads/SerializablePayload.h"

#include <cstring>

#include <tinyxml2.h>

#include "app/TextReaders.h"
#include "app/Utf8Text.h"

namespace {

// strtol-like reading that never overflows: a field keeps the low-order bits of whatever
// number was written, however long.
uint64_t readSignedLowBits(const char* text)
{
    const LeadingNumber number = LeadingNumber::of(text);
    return number.negative ? 0 - number.lowBits : number.lowBits;
}

} // namespace

int32_t payloadxml::readInt32(const char* text)
{
    return static_cast<int32_t>(static_cast<uint32_t>(readSignedLowBits(text ? text : "")));
}

void PayloadXmlWriter::field(const char* name, const wxString& value)
{
    wxScopedCharBuffer utf8 = value.utf8_str();
    printer.PushAttribute(name, utf8.data() ? utf8.data() : "");
}

void PayloadXmlWriter::field(const char* name, bool value)
{
    printer.PushAttribute(name, value ? "true" : "false");
}

void PayloadXmlWriter::field(const char* name, uint8_t value)
{
    field(name, static_cast<uint32_t>(value));
}

void PayloadXmlWriter::field(const char* name, uint16_t value)
{
    field(name, static_cast<uint32_t>(value));
}

void PayloadXmlWriter::field(const char* name, uint32_t value)
{
    printer.PushAttribute(name, static_cast<unsigned>(value));
}

void PayloadXmlWriter::field(const char* name, int32_t value)
{
    printer.PushAttribute(name, static_cast<int>(value));
}

const char* PayloadXmlReader::text(const char* name) const
{
    const char* value = element.Attribute(name);
    return value ? value : "";
}

void PayloadXmlReader::field(const char* name, wxString& value)
{
    const char* bytes = text(name);
    // A character reference such as &#x110000; makes the parser produce bytes that no
    // encoder can write back out: such a value reads as the empty text.
    value = fromUtf8Strict(bytes);
}

void PayloadXmlReader::field(const char* name, bool& value)
{
    value = std::strcmp(text(name), "true") == 0;
}

void PayloadXmlReader::field(const char* name, uint8_t& value)
{
    value = static_cast<uint8_t>(readSignedLowBits(text(name)));
}

void PayloadXmlReader::field(const char* name, uint16_t& value)
{
    value = static_cast<uint16_t>(readSignedLowBits(text(name)));
}

void PayloadXmlReader::field(const char* name, uint32_t& value)
{
    value = static_cast<uint32_t>(readSignedLowBits(text(name)));
}

void PayloadXmlReader::field(const char* name, int32_t& value)
{
    value = payloadxml::readInt32(text(name));
}

void PayloadXmlReader::unsignedField(const char* name, uint32_t& value)
{
    const LeadingNumber number = LeadingNumber::of(text(name));
    if (number.digits == 0 || number.magnitude > UINT32_MAX) {
        value = 0;
        return;
    }
    // Like strtoul: a minus sign negates modulo 2^32, so "-1" is 4294967295.
    value = static_cast<uint32_t>(number.negative ? 0 - number.magnitude : number.magnitude);
}

wxString payloadxml::write(const char* className, int eventId,
                           void (*writeFields)(PayloadXmlWriter&, const void*), const void* source)
{
    tinyxml2::XMLPrinter printer(nullptr, false, 0);
    printer.OpenElement(className);
    printer.PushAttribute("eventId", eventId);
    PayloadXmlWriter writer(printer);
    writeFields(writer, source);
    printer.CloseElement();
    // The values are UTF-8 whatever the process locale is, so the document is decoded as
    // UTF-8; decoding it with the C locale's conversion would empty it under LC_ALL=C as soon
    // as one value holds a non-ASCII character.
    return wxString::FromUTF8(printer.CStr());
}

bool payloadxml::parseFirstElement(const wxString& xml, void (*read)(const tinyxml2::XMLElement&, void*),
                                   void* target)
{
    wxScopedCharBuffer utf8 = xml.utf8_str();
    if (!utf8.data() || utf8.length() == 0)
        return false;
    tinyxml2::XMLDocument document;
    if (document.Parse(utf8.data(), utf8.length()) != tinyxml2::XML_SUCCESS)
        return false;
    const tinyxml2::XMLElement* element = document.FirstChildElement();
    if (!element)
        return false;
    read(*element, target);
    return true;
}
