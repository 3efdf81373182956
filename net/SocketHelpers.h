#pragma once

// Small socket helpers shared by the transport's plain and TLS halves.

#include <fcntl.h>

#include <wx/string.h>

// Switches O_NONBLOCK; false when the mode cannot be read or set.
inline bool setBlocking(int fd, bool blocking)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

// An IPv6 literal may come bracketed ("[fe80::1]") as in a URL; the resolver wants it bare.
inline wxString hostForLookup(const wxString& host)
{
    if (host.length() >= 2 && host.StartsWith("[") && host.EndsWith("]"))
        return host.Mid(1, host.length() - 2);
    return host;
}
