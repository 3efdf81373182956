// Fuzz target for the XML that control clients send with "EVT": the command itself and the
// reader of every payload class. A payload that reads a document must read it back the same
// way after writing itself out again (a carriage return excepted: the printer writes it as it
// stands and XML readers turn it into a line feed).

#include <cstdint>
#include <cstdlib>

#include <wx/string.h>

#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/HostPortPayload.h"
#include "app/payloads/IgnoreDevicePayload.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/RenameServerPayload.h"
#include "app/payloads/ReversePayload.h"
#include "app/payloads/SetDeviceNicknamePayload.h"
#include "app/payloads/StringPayload.h"
#include "app/payloads/ToggleAutoUsePayload.h"
#include "app/payloads/ToggleFarreachPayload.h"
#include "ipc/ControlRequest.h"
#include "ipc/XmlEventCommand.h"

namespace {

template <class Payload>
void readAndRewrite(const wxString& xml)
{
    Payload first;
    if (!first.deserialize(xml))
        return;
    wxString written = first.serialize(7);
    Payload second;
    if (!second.deserialize(written))
        std::abort();
    if (!written.Contains("\r") && second.serialize(7) != written)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Decoded as the control channels decode a request, so the readers get only what a
    // client could make them read.
    wxString xml = ControlRequest::decode(reinterpret_cast<const char*>(data), size);
    // Without an application object the queued event is dropped, so only the parsing runs.
    postXmlEvent(xml);
    readAndRewrite<QualifiedAddressPayload>(xml);
    readAndRewrite<StringPayload>(xml);
    readAndRewrite<SetDeviceNicknamePayload>(xml);
    readAndRewrite<RenameServerPayload>(xml);
    readAndRewrite<IgnoreDevicePayload>(xml);
    readAndRewrite<ToggleAutoUsePayload>(xml);
    readAndRewrite<ReversePayload>(xml);
    readAndRewrite<HostPortPayload>(xml);
    readAndRewrite<AddressConnIdStringPayload>(xml);
    readAndRewrite<ToggleFarreachPayload>(xml);
    return 0;
}
