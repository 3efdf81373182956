#include "ipc/XmlEventCommand.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <tinyxml2.h>
#include <wx/event.h>

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/HostPortPayload.h"
#include "app/payloads/IgnoreDevicePayload.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/RenameServerPayload.h"
#include "app/payloads/ReversePayload.h"
#include "app/payloads/SetDeviceNicknamePayload.h"
#include "app/payloads/StringPayload.h"
#include "app/payloads/ToggleAutoUsePayload.h"

namespace {

// These ids carry pointers into a waiting thread or a new transport, a connection's own
// report, or a step of the shutdown chain. Posted from outside they would make the client
// follow a pointer nobody gave it, or tear itself down half-way.
constexpr int kInternalIds[] = {
    EVT_SERVER_FOUND,      EVT_REFRESH_LOOKUPS,       EVT_CONNECTION_STATE,         EVT_DEVICE_STATE,
    EVT_CLOSE_CONNECTION,  EVT_SHUTDOWN,              EVT_CONNECTIONS_SHUT_DOWN,    EVT_SHUTDOWN_COMPLETE,
    EVT_SHUTDOWN_DRIVER,   EVT_SYNCHRONOUS_GET_PASSWORD, EVT_IPC_REQUEST,           EVT_CREATE_PROTOCOL_HANDLER,
};

bool isInternalId(int id)
{
    return std::find(std::begin(kInternalIds), std::end(kInternalIds), id) != std::end(kInternalIds);
}

template <class T>
void attachPayload(wxThreadEvent& event, const wxString& xml)
{
    T payload;
    // When the attributes cannot be read the payload travels with its default values.
    payload.deserialize(xml);
    event.SetPayload(payload);
}

struct PayloadRow {
    const char* element;
    void (*attach)(wxThreadEvent& event, const wxString& xml);
};

// The element names are compared exactly, case included, in this order.
const PayloadRow kPayloadRows[] = {
    {"QualifiedAddressPayload", attachPayload<QualifiedAddressPayload>},
    {"StringPayload", attachPayload<StringPayload>},
    {"IgnoreDevicePayload", attachPayload<IgnoreDevicePayload>},
    {"AddressConnIdStringPayload", attachPayload<AddressConnIdStringPayload>},
    {"SetDeviceNicknamePayload", attachPayload<SetDeviceNicknamePayload>},
    {"ToggleAutoUsePayload", attachPayload<ToggleAutoUsePayload>},
    {"RenameServerPayload", attachPayload<RenameServerPayload>},
    {"HostPortPayload", attachPayload<HostPortPayload>},
    {"ReversePayload", attachPayload<ReversePayload>},
};

const PayloadRow* findPayloadRow(const char* element)
{
    for (const PayloadRow& row : kPayloadRows)
        if (std::strcmp(row.element, element) == 0)
            return &row;
    return nullptr;
}

} // namespace

wxString postXmlEvent(const wxString& xml)
{
    wxScopedCharBuffer utf8 = xml.utf8_str();
    tinyxml2::XMLDocument document;
    if (!utf8.data() || document.Parse(utf8.data(), utf8.length()) != tinyxml2::XML_SUCCESS)
        return "ERROR:XML load failed";
    // A document of only a declaration or a comment parses, but names no event.
    const tinyxml2::XMLElement* element = document.FirstChildElement();
    if (!element)
        return "ERROR:XML load failed";

    int id = payloadxml::readInt32(element->Attribute("eventId"));
    if (isInternalId(id))
        return "ERROR: event id not allowed";

    wxThreadEvent* event = makeThreadEvent(id);
    if (const PayloadRow* row = findPayloadRow(element->Name()))
        row->attach(*event, xml);
    queueOnApplication(event);
    return "OK";
}
