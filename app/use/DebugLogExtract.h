#pragma once

// The lines of one debug run, cut out of the system log file: from the line that holds the
// run's start marker to the one that holds its end marker, both included (to the end of the
// file when the end marker is missing). The extract file is made anew each time, mode 0600,
// never through a link or a file someone else put there first.
//
// Main thread; reads the whole system log file.

#include <wx/string.h>

class DebugLogExtract {
public:
    struct Result {
        bool ok = false;
        // Why there is no extract, for the user; empty when ok.
        wxString failure;
        size_t lines = 0;
    };

    static Result write(const wxString& systemLogPath, const wxString& extractPath, const wxString& startTime);
};
