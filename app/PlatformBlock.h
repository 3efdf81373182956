#pragma once

#include <cstdint>

// Process-wide facts about the platform, filled once by initPlatform() before anything
// else runs and read-only afterwards.
struct PlatformBlock {
    uint32_t isAndroid;
    char requestPath[64];
    char responsePath[64];
    int32_t exitCode;
};

extern PlatformBlock platformBlock;

// Zeroes the block, sets the IPC pipe paths and detects Android.
void initPlatform();
