#pragma once

// Which client certificate a TLS connection presents, from the "/General/SSLClientCert"
// setting: comma-separated entries, each "host:port|path" for one server or a bare path for
// every server without an entry of its own.

#include <wx/string.h>

class RateLimitedLog;

// The path for host and port: the entry that starts with "host:port|" (compared without
// regard to case), else the first bare entry; empty when neither exists. Logs the choice
// through the connection's limiter: a reverse peer connects as often as it likes.
wxString selectAppropriateSSLClientCert(const wxString& setting, const wxString& host, int port, RateLimitedLog& log);
