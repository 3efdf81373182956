#pragma once

#include <wx/object.h>
#include <wx/string.h>

class Transport;
class LookupService;

// A lookup service found a server. The receiver of the event owns transport and either
// deletes it or hands it to a new connection; no copy of the payload ever deletes it.
class LookupStateChangePayload : public wxObject {
public:
    LookupStateChangePayload() = default;
    LookupStateChangePayload(Transport* transport, LookupService* service, const wxString& serverSerial)
        : transport(transport), service(service), serverSerial(serverSerial)
    {
    }

    Transport* transport = nullptr;
    LookupService* service = nullptr;
    wxString serverSerial;
};
