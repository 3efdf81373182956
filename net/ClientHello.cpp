#include "net/ClientHello.h"

#include <wx/utils.h>

#include "app/PlatformBlock.h"
#include "net/PayloadWriter.h"

wxString clientUserName(bool isAndroid, const wxString& sudoUser, const wxString& fullName, const wxString& login)
{
    if (isAndroid)
        return "android";
    if (!sudoUser.empty())
        return sudoUser + " (" + sudoUser + ")";
    return fullName + " (" + login + ")";
}

wxString localUserName()
{
    wxString sudoUser;
    if (!wxGetEnv("SUDO_USER", &sudoUser))
        sudoUser.clear();
    // The user database is read once: the process's user does not change, and each read
    // opens and scans the password file, on the main thread, for every connection made.
    static const wxString fullName = wxGetUserName();
    static const wxString login = wxGetUserId();
    return clientUserName(platformBlock.isAndroid == 1, sudoUser, fullName, login);
}

wxString localHostName()
{
    return wxGetHostName();
}

MsgPtr buildClientHello(const wxString& userName, const wxString& hostName)
{
    MsgPtr hello = allocMessage(MSG_CLIENT_HELLO, kClientHelloLength);
    if (!hello)
        return hello;
    // Two 64-byte fields that servers read as C strings: at most 63 bytes of each.
    putUtf8Field(msgPayload(hello.get()), 63, userName);
    putUtf8Field(msgPayload(hello.get()) + 64, 63, hostName);
    return hello;
}
