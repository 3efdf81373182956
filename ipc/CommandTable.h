#pragma once

// The control command language: one row per keyword, naming the IPCServer member that
// carries the command out and returns its answer. Read-only; any thread.

#include <cstddef>

#include <wx/string.h>

class IPCServer;
class ControlRequest;
class SyncClass;

struct CommandRow {
    const char* keyword;
    wxString (IPCServer::*run)(const ControlRequest& request, SyncClass& sync);
};

class CommandTable {
public:
    // The row whose keyword equals keyword exactly, or none.
    static const CommandRow* find(const wxString& keyword);
    static const CommandRow* begin();
    static const CommandRow* end();
};
