/*
 * Replaces the characters that may not stand in a report with U+FFFD, sorts a device's user into
 * one of four cases, and writes the numeric address of the client bound to a device. reportText
 * checks the whole text first and copies only when something must change.
 */
#include "ipc/ReportText.h"

#include <arpa/inet.h>

#include <cstring>

#include "app/payloads/DeviceEvent.h"

namespace {

const wxUniChar kReplacement(0xFFFD);

bool isReportSafeChar(wxUniChar c)
{
    wxUint32 v = c.GetValue();
    if (v < 0x20 || (v >= 0x7F && v < 0xA0))
        return false;
    if (v == 0x2028 || v == 0x2029)
        return false;
    if (v >= 0xD800 && v <= 0xDFFF)
        return false;
    return v != 0xFFFE && v != 0xFFFF && v <= 0x10FFFF;
}

} // namespace

wxString reportText(const wxString& text)
{
    // Most server texts are clean, so they come back as they are, with no new string built.
    if (isReportSafe(text))
        return text;
    wxString safe;
    safe.reserve(text.length());
    for (wxUniChar c : text)
        safe += isReportSafeChar(c) ? c : kReplacement;
    return safe;
}

bool isReportSafe(const wxString& text)
{
    for (wxUniChar c : text)
        if (!isReportSafeChar(c))
            return false;
    return true;
}

DeviceUser deviceUserOf(const DeviceEvent& device)
{
    if (device.clientId.empty())
        return DeviceUser::nobody;
    if (device.heldByThisClient())
        return DeviceUser::thisClient;
    return device.hideClientInfo ? DeviceUser::hidden : DeviceUser::otherClient;
}

wxString boundClientAddress(const DeviceEvent& device)
{
    char text[INET6_ADDRSTRLEN] = {};
    // A nonzero IPv4 field wins; only when it is all zero is the IPv6 field written. The bytes
    // print in memory order: a first byte of 10 in memory gives "10.x.x.x".
    if (device.boundConnectionIp != 0) {
        unsigned char bytes[4];
        std::memcpy(bytes, &device.boundConnectionIp, sizeof bytes);
        return wxString::Format("%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    }
    if (!inet_ntop(AF_INET6, device.boundConnectionIp6.data(), text, sizeof text))
        return wxString();
    return wxString::FromAscii(text);
}
