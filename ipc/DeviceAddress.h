#pragma once

// The texts by which a user names a remote device or a server in a control command, and the
// one printed form of a device address that the reports write and users copy back into
// commands. Pure; any thread. Resolving a server's host name to its connection needs the
// connection records and is IPCServer::parseQualifiedAddress.
//
// Device address text:
// - qualified: the host name the server reported, a point and the device address in decimal,
//   split at the last point (nas.local.7 is device 7 of the server nas.local);
// - plain: one decimal number, connection id times 2^32 plus device address.

#include <cstdint>

#include <wx/string.h>

// The TCP port of a server when a host text names none.
inline constexpr int kDefaultServerPort = 17602;

struct DeviceAddressText {
    bool plain = false;
    uint32_t address = 0;
    // Plain form only.
    uint16_t connectionId = 0;
    // Qualified form only: the text before the last point, to be matched exactly.
    wxString qualifier;
};

// Takes a device address text apart. Numbers are decimal digits only: a sign, a blank, any
// other character or a value beyond the range (2^48 for the plain form, 2^32 for the device
// part) makes the text invalid, so a typo never names device 0 or another device.
bool splitDeviceAddressText(const wxString& text, DeviceAddressText& out);

// Whether a server's host name can stand in a printed address and come back unchanged
// through a command: not empty, at most 255 bytes of UTF-8, no comma (commands are cut at
// commas) and nothing a report would have to replace.
bool isPrintableQualifier(const wxString& hostname);

// The printed form of device address on the server whose connection reported hostname. The
// qualified form when the host name is printable and names no other live connection
// (hostnameShared false); otherwise the plain number, which always names exactly this device.
wxString formatDeviceAddress(const wxString& hostname, bool hostnameShared, uint16_t connectionId, uint32_t address);

// Splits a host text (trimmed first) into host and port: "host", "host:port", a bare IPv6
// address, "[v6]" or "[v6]:port"; a missing port is kDefaultServerPort. The port is read like
// the C library's signed conversion (blanks and a sign, digits up to the first other
// character). False when the port part holds no digit or exceeds the int range; host and
// port are then unchanged.
bool parseHostPort(const wxString& text, wxString& host, int& port);
