#pragma once

#include <string>

// The local control socket lives in its own directory, so that the directory's mode keeps
// other users away from it.
inline constexpr const char* kIpcSocketDirectory = "/tmp/vedizuda_ipc";

inline std::string ipcSocketPath()
{
    return std::string(kIpcSocketDirectory) + "/socket";
}
