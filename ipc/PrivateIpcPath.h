#pragma once

// The files of the control channels, made private to the client's effective user. The
// client runs as root and the channels sit in a directory every user can write to, so a path
// that already exists is trusted only when it is of the right type, not a symlink and owned
// by us; anything else is removed and made again. Modes are set explicitly, never through
// the umask. Any thread; no shared state.

#include <string>

class PrivateIpcPath {
public:
    // path becomes a FIFO of mode 0600. False with errno set on failure.
    static bool ensureFifo(const std::string& path);
    // path becomes a directory of mode 0700. False with errno set on failure.
    static bool ensureDirectory(const std::string& path);
};
