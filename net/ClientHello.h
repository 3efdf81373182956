#pragma once

// The client's hello (MSG_CLIENT_HELLO), the first message on every connection:
//
//   offset size  field
//   0      64    user name, UTF-8, at most 63 bytes, zero-filled
//   64     64    host name, UTF-8, at most 63 bytes, zero-filled

#include <wx/string.h>

#include "net/Message.h"

inline constexpr uint32_t kClientHelloLength = 128;

// The user name servers show for this client: "android" on Android; else, with SUDO_USER
// set and not empty, "<sudo user> (<sudo user>)"; else "<full name> (<login>)".
wxString clientUserName(bool isAndroid, const wxString& sudoUser, const wxString& fullName, const wxString& login);
// The same for this process and machine.
wxString localUserName();
// The machine's host name without its domain.
wxString localHostName();

MsgPtr buildClientHello(const wxString& userName, const wxString& hostName);
