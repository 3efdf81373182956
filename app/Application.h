#pragma once

// The application object as every component sees it: configuration access and the two
// per-connection queries. Every operation may be called from any thread.

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

class Application : public wxObject {
public:
    ~Application() override = default;

    // Writes flush the file at once when the write succeeded; writeConfigLong only when asked.
    virtual bool writeConfigString(const wxString& key, const wxString& value) = 0;
    virtual bool writeConfigBool(const wxString& key, bool value) = 0;
    virtual bool writeConfigLong(const wxString& key, long value, bool flush) = 0;

    // True when the entry exists; out is untouched otherwise.
    virtual bool readConfigString(const wxString& key, wxString& out) = 0;
    // out receives the entry's text or the default; true when the entry exists.
    virtual bool readConfigStringDefault(const wxString& key, wxString& out, const wxString& defaultValue) = 0;
    virtual wxString getConfigString(const wxString& key, const wxString& defaultValue) = 0;
    virtual bool readConfigLongDefault(const wxString& key, long& out, long defaultValue) = 0;
    // The default also when the entry is not a number.
    virtual long getConfigLong(const wxString& key, long defaultValue) = 0;
    virtual int getConfigInt(const wxString& key, int defaultValue) = 0;
    virtual bool getConfigBool(const wxString& key, bool defaultValue) = 0;

    // Peer address or peer certificate text of a connection's transport; empty when no
    // connection has the id.
    virtual wxString getConnectionIpAsString(uint16_t connectionId) = 0;
    virtual wxString getSslPeerInfoString(uint16_t connectionId) = 0;
};
