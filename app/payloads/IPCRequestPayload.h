#pragma once

#include <wx/object.h>
#include <wx/string.h>

class SyncClass;

// One control request handed from an IPC thread to the main thread. sync belongs to the
// waiting IPC thread.
class IPCRequestPayload : public wxObject {
public:
    IPCRequestPayload() = default;
    IPCRequestPayload(SyncClass* sync, const wxString& request) : sync(sync), request(request) {}

    SyncClass* sync = nullptr;
    wxString request;
};
