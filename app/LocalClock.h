#pragma once

// The local clock that stamps a connection's start: seconds since 1970 as the local wall clock
// reads them, the time zone's offset included. Any thread.

#include <cstdint>

#include <wx/string.h>

int32_t localWallClockSeconds();

// A local-clock stamp in the ISO 8601 combined form "%Y-%m-%dT%H:%M:%S". The stamp already
// holds the zone's offset, so it is broken down as it stands, not converted a second time.
// Empty for a stamp of 0 or less: no time was taken.
wxString formatLocalClockIso(int32_t stamp);
