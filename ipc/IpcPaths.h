#pragma once

#include <string>

#include "app/PlatformBlock.h"

// The local control socket lives in its own directory, so that the directory's mode keeps
// other users away from it.
inline constexpr const char* kIpcSocketDirectory = "/tmp/vedizuda_ipc";

inline std::string ipcSocketPath()
{
    return std::string(kIpcSocketDirectory) + "/socket";
}

// Where the server puts its channels: always the platform's paths, except for in-process
// tests, which must not meet a real client's files.
struct IpcChannelPaths {
    std::string requestPath;
    std::string responsePath;
    std::string socketDirectory;

    std::string socketPath() const { return socketDirectory + "/socket"; }

    static IpcChannelPaths standard()
    {
        return {platformBlock.requestPath, platformBlock.responsePath, kIpcSocketDirectory};
    }
};
