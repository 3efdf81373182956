#pragma once

// Build constants shown to the user and to servers.
inline constexpr const char* kAppTitle = "Portvane";
inline constexpr const char* kAppVersion = "5.4.9";
// The configuration library's application name ("vevo.ini" beside the executable, ~/.vevo).
inline constexpr const char* kConfigAppName = "vevo";
