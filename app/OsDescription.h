#pragma once

// The operating system as the start-up line names it: the system name, release and machine
// ("Linux 6.1.0-18-amd64 x86_64"). Read from uname(2) once; the library's own description
// runs a shell for the same three words, which a root daemon must not do.

#include <wx/string.h>

// Any thread.
wxString osDescription();
