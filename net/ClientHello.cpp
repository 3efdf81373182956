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
    return clientUserName(platformBlock.isAndroid == 1, sudoUser, wxGetUserName(), wxGetUserId());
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
