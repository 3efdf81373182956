#pragma once

// The passwords that opened client keys, by certificate path, for the whole process: a key
// is asked for once per path and run. Stored passwords are wiped when replaced and at exit.
//
// Threads: any; every connection's reader thread while it connects, and the TLS reverse
// listener's handshake workers look up and store concurrently. lock guards entries.

#include <array>
#include <map>
#include <mutex>

#include <wx/string.h>

class SSLPasswordCache {
public:
    static constexpr size_t kPasswordSize = 64;
    using Password = std::array<char, kPasswordSize>;

    static SSLPasswordCache& instance();
    ~SSLPasswordCache();

    // Copies the password stored for path into out (zero-terminated); false, and out all
    // zero, when there is none.
    bool lookup(const wxString& path, char (&out)[kPasswordSize]);
    // Stores (or replaces) the zero-terminated password for path.
    void store(const wxString& path, const char* password);
    // Wipes and forgets every password.
    void clear();

private:
    SSLPasswordCache() = default;

    std::mutex lock;
    std::map<wxString, Password> entries;
};
