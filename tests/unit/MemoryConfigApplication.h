/*
 * Keeps settings as text in a mutex-guarded map, so tests can write and read configuration without
 * any files. Every typed write is turned into text and goes through writeConfigString. Every typed
 * read goes through readConfigString and is parsed back, falling back to the given default when
 * the key is absent or its text does not parse.
 */
#pragma once

// An Application whose configuration lives in memory, for components that only read and
// write settings. Any thread.

#include <map>
#include <mutex>

#include <wx/string.h>

#include "app/Application.h"

class MemoryConfigApplication : public Application {
public:
    void setLong(const wxString& key, long value) { writeConfigLong(key, value, false); }

    bool writeConfigString(const wxString& key, const wxString& value) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries[key] = value;
        return true;
    }
    // Booleans are stored as "1" or "0" and read back through getConfigLong, so any stored nonzero
    // number reads as true.
    bool writeConfigBool(const wxString& key, bool value) override { return writeConfigString(key, value ? "1" : "0"); }
    bool writeConfigLong(const wxString& key, long value, bool) override
    {
        return writeConfigString(key, wxString::Format("%ld", value));
    }
    bool readConfigString(const wxString& key, wxString& out) override
    {
        // Each call takes the lock on its own, so the other readers can call this one without
        // holding it.
        std::lock_guard<std::mutex> lock(mutex);
        auto it = entries.find(key);
        if (it == entries.end())
            return false;
        out = it->second;
        return true;
    }
    bool readConfigStringDefault(const wxString& key, wxString& out, const wxString& defaultValue) override
    {
        if (readConfigString(key, out))
            return true;
        out = defaultValue;
        return false;
    }
    wxString getConfigString(const wxString& key, const wxString& defaultValue) override
    {
        wxString out;
        readConfigStringDefault(key, out, defaultValue);
        return out;
    }
    bool readConfigLongDefault(const wxString& key, long& out, long defaultValue) override
    {
        wxString text;
        out = defaultValue;
        return readConfigString(key, text) && text.ToLong(&out);
    }
    long getConfigLong(const wxString& key, long defaultValue) override
    {
        long out;
        // Unparsable text such as "abc" gives defaultValue, the same as a missing key.
        return readConfigLongDefault(key, out, defaultValue) ? out : defaultValue;
    }
    int getConfigInt(const wxString& key, int defaultValue) override { return int(getConfigLong(key, defaultValue)); }
    bool getConfigBool(const wxString& key, bool defaultValue) override
    {
        return getConfigLong(key, defaultValue ? 1 : 0) != 0;
    }
    // The two connection queries give an empty string for every id.
    wxString getConnectionIpAsString(uint16_t) override { return wxString(); }
    wxString getSslPeerInfoString(uint16_t) override { return wxString(); }

private:
    std::mutex mutex;
    std::map<wxString, wxString> entries;
};
