#pragma once

// The configuration file and the one lock under which every read and write happens. The
// wxFileConfig never leaves this class except through a Locked handle, which holds the lock
// for as long as it lives, so no code can touch the file without holding it. configLock is the
// innermost lock of the program (the order stands in app/ConnectionRecords.h): it may be taken
// while any other is held, and nothing is locked while it is held.

#include <memory>
#include <utility>
#include <vector>

#include <wx/fileconf.h>
#include <wx/thread.h>

class ConfigStore {
public:
    ConfigStore();
    ~ConfigStore();

    // Takes ownership of the configuration object. The file is written with mode 0600.
    void adopt(std::unique_ptr<wxFileConfig> config);
    bool isOpen();

    bool writeString(const wxString& key, const wxString& value);
    bool writeBool(const wxString& key, bool value);
    bool writeLong(const wxString& key, long value, bool flush);
    bool readString(const wxString& key, wxString& out);
    bool readStringDefault(const wxString& key, wxString& out, const wxString& defaultValue);
    bool readLongDefault(const wxString& key, long& out, long defaultValue);
    long getLong(const wxString& key, long defaultValue);
    bool getBool(const wxString& key, bool defaultValue);
    // Every entry of one group (an absolute path such as "/AutoShare"), read as text, in one
    // hold of the lock: for readers that would otherwise read the group entry by entry.
    std::vector<std::pair<wxString, wxString>> readGroup(const wxString& group);

    // Direct access for the operations that work on the whole file (group deletion, flush,
    // delete all). The handle holds configLock; an absent configuration gives a null config.
    class Locked {
    public:
        explicit Locked(ConfigStore& store) : lock(store.configLock), config(store.config.get()) {}
        wxFileConfig* operator->() const { return config; }
        wxFileConfig* get() const { return config; }

    private:
        wxMutexLocker lock;
        wxFileConfig* config;
    };
    Locked lock() { return Locked(*this); }

    // Deletes the configuration object (flushed by its destructor).
    void close();

private:
    wxMutex configLock;
    std::unique_ptr<wxFileConfig> config;
};
