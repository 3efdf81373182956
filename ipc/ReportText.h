#pragma once

// What every report (LIST, DEVICE INFO, SERVER INFO, the XML client state) does alike with
// the texts and facts a server sends. Pure; any thread.

#include <wx/string.h>

class DeviceEvent;

// A server's text as a report may show it. Servers choose their names, nicknames, serials
// and port names freely; a line end in one would forge a LIST line for the scripts that read
// it, and most control characters cannot stand in XML at all. Every character that is not
// plain printable text (C0 controls including tab and line ends, DEL, C1 controls, the
// Unicode line and paragraph separators, surrogates, U+FFFE, U+FFFF, anything beyond
// U+10FFFF) becomes U+FFFD.
wxString reportText(const wxString& text);

// True when reportText leaves the text as it is.
bool isReportSafe(const wxString& text);

// Who uses a device, as every report tells it. Whether a device is free is decided by its
// client id, not by its state bits.
enum class DeviceUser {
    nobody,
    thisClient,
    // Another client, whose server hides who it is.
    hidden,
    otherClient,
};
DeviceUser deviceUserOf(const DeviceEvent& device);

// The numeric address of the client that uses the device: the IPv4 dotted form of the four
// stored bytes when they are not all zero, else the IPv6 text form; empty when neither can
// be written.
wxString boundClientAddress(const DeviceEvent& device);
