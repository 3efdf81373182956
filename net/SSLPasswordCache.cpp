/*
 * Keeps one process-wide map from certificate path to a fixed 64-byte, zero-terminated password,
 * read and written under a mutex.
 */
#include "net/SSLPasswordCache.h"

#include <cstring>

#include <mbedtls/platform_util.h>

SSLPasswordCache& SSLPasswordCache::instance()
{
    // Built on first use; the language makes initialisation of a local static thread-safe.
    static SSLPasswordCache cache;
    return cache;
}

SSLPasswordCache::~SSLPasswordCache()
{
    clear();
}

bool SSLPasswordCache::lookup(const wxString& path, char (&out)[kPasswordSize])
{
    std::memset(out, 0, sizeof out);
    std::lock_guard<std::mutex> guard(lock);
    const auto found = entries.find(path);
    if (found == entries.end())
        return false;
    std::memcpy(out, found->second.data(), kPasswordSize);
    out[kPasswordSize - 1] = '\0';
    return true;
}

void SSLPasswordCache::store(const wxString& path, const char* password)
{
    Password copy{};
    // At most 63 characters are kept; the zeroed copy keeps its last byte as the terminator.
    std::strncpy(copy.data(), password, kPasswordSize - 1);
    std::lock_guard<std::mutex> guard(lock);
    Password& entry = entries[path];
    // The old password is wiped before it is overwritten, and the stack copy is wiped afterwards.
    mbedtls_platform_zeroize(entry.data(), entry.size());
    entry = copy;
    mbedtls_platform_zeroize(copy.data(), copy.size());
}

void SSLPasswordCache::clear()
{
    std::lock_guard<std::mutex> guard(lock);
    for (auto& entry : entries)
        mbedtls_platform_zeroize(entry.second.data(), entry.second.size());
    entries.clear();
}
