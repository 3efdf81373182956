#include "net/ClientHello.h"

#include <algorithm>
#include <cstring>

#include <wx/utils.h>

#include "app/PlatformBlock.h"

namespace {

// A text that cannot be converted is sent empty; a longer one is cut at 63 bytes, which may
// cut a multi-byte character: servers read the field as a C string.
void putTextField(uint8_t* field, const wxString& text)
{
    wxScopedCharBuffer utf8 = text.utf8_str();
    if (!utf8.data())
        return;
    size_t length = std::min<size_t>(utf8.length(), 63);
    std::memcpy(field, utf8.data(), length);
}

} // namespace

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
    putTextField(msgPayload(hello.get()), userName);
    putTextField(msgPayload(hello.get()) + 64, hostName);
    return hello;
}
