/*
 * Parses and prints the text forms of device addresses and of host-and-port texts.
 * splitDeviceAddressText picks the form by the last point and reads numbers with readDecimal,
 * which refuses anything but digits and any overflow. formatDeviceAddress writes a form that
 * splitDeviceAddressText reads back, and parseHostPort decides from colons and a closing bracket
 * whether a port was given.
 */
#include "ipc/DeviceAddress.h"

#include "app/TextReaders.h"
#include "ipc/ReportText.h"

namespace {

// Decimal digits only, at least one, value at most limit.
bool readDecimal(const wxString& text, uint64_t limit, uint64_t& value)
{
    if (text.empty())
        return false;
    value = 0;
    for (wxUniChar c : text) {
        if (c < '0' || c > '9')
            return false;
        unsigned digit = c.GetValue() - '0';
        // Overflow check made before multiplying: with limit 255 and value 25, digit 6 gives (255
        // - 6) / 10 = 24 < 25, so 256 is refused while 255 passes.
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

constexpr uint64_t kPlainAddressLimit = (uint64_t(1) << 48) - 1;

} // namespace

bool splitDeviceAddressText(const wxString& text, DeviceAddressText& out)
{
    size_t point = text.rfind('.');
    uint64_t value = 0;
    if (point == wxString::npos) {
        if (!readDecimal(text, kPlainAddressLimit, value))
            return false;
        out = DeviceAddressText();
        out.plain = true;
        out.address = static_cast<uint32_t>(value);
        // Example: 4294967303 is 2^32 + 7, so connection 1, device 7.
        out.connectionId = static_cast<uint16_t>(value >> 32);
        return true;
    }
    if (!readDecimal(text.Mid(point + 1), UINT32_MAX, value))
        return false;
    out = DeviceAddressText();
    out.address = static_cast<uint32_t>(value);
    out.qualifier = text.Left(point);
    return true;
}

bool isPrintableQualifier(const wxString& hostname)
{
    return !hostname.empty() && hostname.find(',') == wxString::npos && isReportSafe(hostname) &&
           hostname.utf8_str().length() <= 255;
}

wxString formatDeviceAddress(const wxString& hostname, bool hostnameShared, uint16_t connectionId, uint32_t address)
{
    if (!hostnameShared && isPrintableQualifier(hostname))
        return wxString::Format("%s.%u", hostname, address);
    unsigned long long plain = (static_cast<unsigned long long>(connectionId) << 32) | address;
    return wxString::Format("%llu", plain);
}

bool parseHostPort(const wxString& text, wxString& host, int& port)
{
    wxString trimmed = trimBlanks(text);
    size_t lastColon = trimmed.rfind(':');
    size_t firstBracket = trimmed.find(']');
    bool portGiven;
    if (firstBracket == wxString::npos)
        portGiven = trimmed.Freq(':') == 1;
    else
        portGiven = lastColon != wxString::npos && lastColon > firstBracket;
    if (!portGiven) {
        host = trimmed;
        port = kDefaultServerPort;
        return true;
    }
    int number = 0;
    if (!leadingInt(trimmed.Mid(lastColon + 1), number))
        return false;
    host = trimmed.Left(lastColon);
    port = number;
    return true;
}
