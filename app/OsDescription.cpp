/*
 * Names the operating system from uname: system name, release and machine.
 */
#include "app/OsDescription.h"

#include <sys/utsname.h>

wxString osDescription()
{
    // Built once, even when several threads call first at the same time; a failed uname leaves
    // "unknown" for the whole process.
    static const wxString description = [] {
        utsname names;
        if (::uname(&names) != 0)
            return wxString("unknown");
        return wxString::Format("%s %s %s", wxString::FromUTF8(names.sysname), wxString::FromUTF8(names.release),
                                wxString::FromUTF8(names.machine));
    }();
    return description;
}
