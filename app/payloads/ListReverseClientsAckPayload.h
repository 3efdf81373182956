/*
 * Carries a server's reverse-client list as one undivided text, tagged with the serial of the
 * server that sent it.
 */
#pragma once

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

// A server's list of reverse clients.
class ListReverseClientsAckPayload : public wxObject {
public:
    ListReverseClientsAckPayload() = default;
    ListReverseClientsAckPayload(const wxString& serverSerial, const wxString& clientList)
        : serverSerial(serverSerial), clientList(clientList)
    {
    }

    wxString serverSerial;
    wxString clientList;
};
