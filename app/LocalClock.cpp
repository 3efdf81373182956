#include "app/LocalClock.h"

#include <ctime>

int32_t localWallClockSeconds()
{
    // localtime_r, unlike localtime, does not reload the time zone on every call, which other
    // threads may be doing at the same moment.
    time_t now = std::time(nullptr);
    struct tm local;
    if (!::localtime_r(&now, &local))
        return static_cast<int32_t>(now);
    return static_cast<int32_t>(now + local.tm_gmtoff);
}

wxString formatLocalClockIso(int32_t stamp)
{
    if (stamp <= 0)
        return wxString();
    time_t seconds = stamp;
    struct tm broken;
    if (!::gmtime_r(&seconds, &broken))
        return wxString();
    char text[32];
    size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &broken);
    return wxString::FromAscii(text, length);
}
