/*
 * Keeps the one wxFileConfig behind configLock, and every public method except getLong holds that
 * lock for its whole body. Writes refuse keys that name a group and flush once they succeed;
 * writeLong flushes only when asked. Reads fall back to the caller's default when no file is open
 * or the entry is missing. close moves the object out under the lock, so its destructor runs after
 * the lock is released.
 */
#include "app/ConfigStore.h"

namespace {

// A key whose last part is empty ("", "/General/") names a group, which holds no value: the
// library refuses to write one only after failing an assertion. Keys come from control
// clients too.
bool namesEntry(const wxString& key)
{
    // For example, "" and "/General/" give false, while "/General/name" gives true.
    return !key.empty() && key.Last() != '/';
}

} // namespace

ConfigStore::ConfigStore() = default;

ConfigStore::~ConfigStore() = default;

void ConfigStore::adopt(std::unique_ptr<wxFileConfig> newConfig)
{
    wxMutexLocker lock(configLock);
    config = std::move(newConfig);
    // The file can hold device passwords and script commands: only the owner may read it.
    if (config)
        config->SetUmask(0077);
}

bool ConfigStore::isOpen()
{
    wxMutexLocker lock(configLock);
    return config != nullptr;
}

bool ConfigStore::writeString(const wxString& key, const wxString& value)
{
    wxMutexLocker lock(configLock);
    // The key is checked before Write, so the library never sees a group key. A failed write skips
    // the flush and returns false.
    if (!config || !namesEntry(key) || !config->Write(key, value))
        return false;
    config->Flush();
    return true;
}

bool ConfigStore::writeBool(const wxString& key, bool value)
{
    wxMutexLocker lock(configLock);
    if (!config || !namesEntry(key) || !config->Write(key, value))
        return false;
    config->Flush();
    return true;
}

bool ConfigStore::writeLong(const wxString& key, long value, bool flush)
{
    wxMutexLocker lock(configLock);
    if (!config || !namesEntry(key) || !config->Write(key, value))
        return false;
    // Without a flush the value stays only in memory until a later flush or close writes it.
    if (flush)
        config->Flush();
    return true;
}

bool ConfigStore::readString(const wxString& key, wxString& out)
{
    wxMutexLocker lock(configLock);
    return config && config->Read(key, &out);
}

std::vector<std::pair<wxString, wxString>> ConfigStore::readGroup(const wxString& group)
{
    wxMutexLocker lock(configLock);
    std::vector<std::pair<wxString, wxString>> entries;
    if (!config || !config->HasGroup(group))
        return entries;
    // The path is changed only while the lock is held, and it is restored before the lock is
    // released. Without the restore, later relative keys would resolve inside the group.
    wxString previousPath = config->GetPath();
    config->SetPath(group);
    wxString name;
    long index = 0;
    // The loop lists only the group's own entries, not its subgroups, and each name is relative to
    // the group.
    for (bool more = config->GetFirstEntry(name, index); more; more = config->GetNextEntry(name, index)) {
        wxString value;
        // An entry that cannot be read is left out of the result.
        if (config->Read(name, &value))
            entries.emplace_back(name, value);
    }
    config->SetPath(previousPath);
    return entries;
}

bool ConfigStore::readStringDefault(const wxString& key, wxString& out, const wxString& defaultValue)
{
    wxMutexLocker lock(configLock);
    if (config && config->Read(key, &out))
        return true;
    out = defaultValue;
    return false;
}

bool ConfigStore::readLongDefault(const wxString& key, long& out, long defaultValue)
{
    wxMutexLocker lock(configLock);
    // The default is set first, so every false return leaves out holding it.
    out = defaultValue;
    if (!config || !config->HasEntry(key))
        return false;
    wxString text;
    config->Read(key, &text);
    long value = 0;
    // " 42 " reads as 42, while "abc" keeps the default. Both still return true, because the entry
    // exists.
    if (text.Trim().Trim(false).ToLong(&value))
        out = value;
    return true;
}

long ConfigStore::getLong(const wxString& key, long defaultValue)
{
    long value = defaultValue;
    // No lock is taken here, because readLongDefault takes configLock itself and the mutex is not
    // recursive.
    readLongDefault(key, value, defaultValue);
    return value;
}

bool ConfigStore::getBool(const wxString& key, bool defaultValue)
{
    wxMutexLocker lock(configLock);
    if (!config)
        return defaultValue;
    wxString text;
    if (!config->Read(key, &text))
        return defaultValue;
    long value = 0;
    // Booleans are stored as 1 or 0; anything else reads as the caller's default.
    if (!text.Trim().Trim(false).ToLong(&value))
        return defaultValue;
    // "2" gives true and "0" gives false; "yes" has already returned the default.
    return value != 0;
}

void ConfigStore::close()
{
    // closing is declared outside the locked scope, so the object is destroyed, and its file
    // flushed, only after configLock is released.
    std::unique_ptr<wxFileConfig> closing;
    {
        wxMutexLocker lock(configLock);
        closing = std::move(config);
    }
}
