#include "net/ClientCertSelection.h"

#include <wx/log.h>
#include <wx/tokenzr.h>

#include "app/RateLimitedLog.h"

namespace {

// The text after "host:port|" in the entry that starts with it; empty when no entry does.
wxString pathForServer(const wxString& setting, const wxString& host, int port)
{
    const wxString key = wxString::Format("%s:%u|", host, static_cast<unsigned>(port)).Upper();
    const wxString folded = setting.Upper();
    size_t from = 0;
    for (;;) {
        const size_t hit = folded.find(key, from);
        if (hit == wxString::npos)
            return wxString();
        // A hit inside another entry ("xhost:1|" for "host:1|") does not count.
        if (hit == 0 || folded[hit - 1] == ',') {
            const size_t start = hit + key.length();
            const size_t end = setting.find(',', start);
            return setting.substr(start, end == wxString::npos ? wxString::npos : end - start);
        }
        from = hit + 1;
    }
}

wxString firstBarePath(const wxString& setting)
{
    wxStringTokenizer entries(setting, ",", wxTOKEN_RET_EMPTY_ALL);
    while (entries.HasMoreTokens()) {
        const wxString entry = entries.GetNextToken();
        // An empty entry (",," or a trailing comma) names no file.
        if (!entry.empty() && entry.find('|') == wxString::npos)
            return entry;
    }
    return wxString();
}

}  // namespace

wxString selectAppropriateSSLClientCert(const wxString& setting, const wxString& host, int port, RateLimitedLog& log)
{
    wxString path = pathForServer(setting, host, port);
    if (path.empty())
        path = firstBarePath(setting);
    if (!path.empty())
        log.log(wxLOG_Message, "Using ClientSSLCert at %s", path);
    return path;
}
