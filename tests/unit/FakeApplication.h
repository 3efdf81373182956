/*
 * Strings and numbers live in two separate maps under one mutex, so a key written as a long is
 * invisible to string reads, and the reverse holds too. Bools are stored as the longs 1 and 0 and
 * read back as true for any nonzero value. String reads pass from getConfigString to
 * readConfigStringDefault to readConfigString, which leaves the output untouched on a miss so the
 * preset default survives. Only the innermost calls lock, because a std::mutex cannot be locked
 * twice by one thread.
 */
#pragma once

// An Application whose configuration is a map in memory; reads of missing keys give the
// default, writes succeed. Connection queries answer empty.

#include <map>
#include <mutex>

#include "app/Application.h"

class FakeApplication : public Application {
public:
    // Public, so tests can seed numbers directly; the bool and long writers go through it too.
    void setLong(const wxString& key, long value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        longs[key] = value;
    }

    bool writeConfigString(const wxString& key, const wxString& value) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        strings[key] = value;
        return true;
    }
    bool writeConfigBool(const wxString& key, bool value) override
    {
        setLong(key, value ? 1 : 0);
        return true;
    }
    // The third argument is ignored.
    bool writeConfigLong(const wxString& key, long value, bool) override
    {
        setLong(key, value);
        return true;
    }
    bool readConfigString(const wxString& key, wxString& out) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = strings.find(key);
        if (found == strings.end())
            return false;
        out = found->second;
        return true;
    }
    // The default is set first and a hit overwrites it; the result tells whether the key was
    // stored.
    bool readConfigStringDefault(const wxString& key, wxString& out, const wxString& defaultValue) override
    {
        out = defaultValue;
        return readConfigString(key, out);
    }
    wxString getConfigString(const wxString& key, const wxString& defaultValue) override
    {
        wxString out;
        readConfigStringDefault(key, out, defaultValue);
        return out;
    }
    // On a miss out gets the default and the result is false.
    bool readConfigLongDefault(const wxString& key, long& out, long defaultValue) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = longs.find(key);
        out = found == longs.end() ? defaultValue : found->second;
        return found != longs.end();
    }
    long getConfigLong(const wxString& key, long defaultValue) override
    {
        long out;
        readConfigLongDefault(key, out, defaultValue);
        return out;
    }
    int getConfigInt(const wxString& key, int defaultValue) override
    {
        return static_cast<int>(getConfigLong(key, defaultValue));
    }
    bool getConfigBool(const wxString& key, bool defaultValue) override
    {
        return getConfigLong(key, defaultValue ? 1 : 0) != 0;
    }
    wxString getConnectionIpAsString(uint16_t) override { return wxString(); }
    wxString getSslPeerInfoString(uint16_t) override { return wxString(); }

private:
    std::mutex mutex;
    std::map<wxString, long> longs;
    std::map<wxString, wxString> strings;
};
