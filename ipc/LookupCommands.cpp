// The commands that decide how the client finds servers (the manual server list, the reverse
// listeners, auto-find), the question which clients a server has reverse-connected, and the
// renames of servers and devices. Apart from the list answer they hand the work to the
// lookup services, the connections and the application as events.

#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/TextReaders.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/HostPortPayload.h"
#include "app/payloads/RenameServerByHostnamePortEvent.h"
#include "app/payloads/StringPayload.h"
#include "ipc/ControlRequest.h"
#include "ipc/DeviceAddress.h"
#include "ipc/IPCServer.h"
#include "net/ManualLookupService.h"

namespace {

const char* const kManualHubsKey = "/Settings/ManualHubs";

// Longest server name a server can report back in its hello: a 128-byte field with its
// terminating zero.
const size_t kMaxServerNameBytes = 127;

size_t utf8Length(const wxString& text)
{
    return text.utf8_str().length();
}

// A server name becomes part of configuration keys (auto-use rules, event scripts, saved
// passwords) once the server reports it, where a "/" would reach into another group.
bool isValidServerName(const wxString& name)
{
    return name.Find('/') == wxNOT_FOUND && utf8Length(name) <= kMaxServerNameBytes;
}

// The C library's signed conversion as a port: blanks, a sign and digits up to the first other
// character; 0 without a digit or beyond the int range.
int portNumberOf(const wxString& text)
{
    int port = 0;
    leadingInt(text, port);
    return port;
}

// A nickname travels in a 64-byte field with its terminating zero; a longer one would be cut,
// perhaps inside a character.
const size_t kMaxNicknameBytes = 63;

} // namespace

wxString IPCServer::requestToggleAutoFind(const ControlRequest&, SyncClass&)
{
    postEvent(EVT_TOGGLE_AUTO_FIND);
    return "OK";
}

wxString IPCServer::requestReverse(const ControlRequest& request, SyncClass&)
{
    switchReverseLookup("/General/ReverseLookup", EVT_TOGGLE_REVERSE_LOOKUP, request.keyword().AfterFirst(' '));
    return "OK";
}

wxString IPCServer::requestSslReverse(const ControlRequest& request, SyncClass&)
{
    switchReverseLookup("/General/SSLReverseLookup", EVT_TOGGLE_SSL_REVERSE_LOOKUP, request.keyword().AfterFirst(' '));
    return "OK";
}

void IPCServer::switchReverseLookup(const wxString& key, int toggleEvent, const wxString& wanted)
{
    // "ON" and "OFF" act only when the toggle would give that state; the bare command always
    // toggles. The toggle's handler flips the setting and starts or stops the listener.
    if (!wanted.empty()) {
        const wxString afterToggle = application->getConfigBool(key, false) ? "OFF" : "ON";
        if (wanted != afterToggle)
            return;
    }
    postEvent(toggleEvent);
}

wxString IPCServer::requestManualHubAdd(const ControlRequest& request, SyncClass&)
{
    return requestManualHub(request.a1(), true);
}

wxString IPCServer::requestManualHubRemove(const ControlRequest& request, SyncClass&)
{
    return requestManualHub(request.a1(), false);
}

wxString IPCServer::requestManualHub(const wxString& text, bool add)
{
    const wxString trimmed = trimBlanks(text);
    if (isFarreachAddress(trimmed)) {
        postEvent(add ? EVT_ADD_FARREACH_HUB : EVT_REMOVE_FARREACH_HUB, StringPayload(trimmed));
        return "OK";
    }
    wxString host;
    int port = 0;
    if (!parseHostPort(trimmed, host, port))
        return "ERROR: Invalid server address";
    // A server the list cannot hold would be refused there, after an "OK" the user trusted.
    if (add && !ManualLookupService::isStorable(host, port))
        return "ERROR: Invalid server address";
    postEvent(add ? EVT_ADD_MANUAL_HUB : EVT_REMOVE_MANUAL_HUB, HostPortPayload(host, port));
    return "OK";
}

wxString IPCServer::requestRemoveAllManualHubs(const ControlRequest&, SyncClass&)
{
    // Stored entries always carry a port, so each is split at its last colon, after the
    // closing bracket of an IPv6 address. Each removal rewrites the list when it is handled.
    const wxString list = application->getConfigString(kManualHubsKey, "");
    for (const wxString& entry : ControlRequest::splitAtCommas(list)) {
        if (isFarreachAddress(entry)) {
            postEvent(EVT_REMOVE_FARREACH_HUB, StringPayload(entry));
            continue;
        }
        wxString host, port;
        splitAtLastColon(entry, host, port);
        postEvent(EVT_REMOVE_MANUAL_HUB, HostPortPayload(host, atoiNumber(port)));
    }
    return "OK";
}

wxString IPCServer::answerManualHubList(const ControlRequest&, SyncClass&)
{
    wxString answer;
    for (const wxString& entry : ControlRequest::splitAtCommas(application->getConfigString(kManualHubsKey, "")))
        answer << entry << "\n";
    return answer;
}

wxString IPCServer::requestListReverse(const ControlRequest& request, SyncClass& sync)
{
    // Registered before the question goes out, so that no answer can come before its waiter.
    addKeyedListenFor(sync, request.a1());
    postEvent(EVT_LIST_REVERSE_CLIENTS, StringPayload(request.a1()));
    return wxString();
}

wxString IPCServer::requestServerRename(const ControlRequest& request, SyncClass&)
{
    const wxString name = request.a2();
    if (!isValidServerName(name))
        return "ERROR: Invalid server name";
    wxString hostname, port;
    splitAtLastColon(request.a1(), hostname, port);
    // A bracketed IPv6 address is written that way only to set it apart from the port; the
    // connection knows its server's address without brackets.
    if (hostname.StartsWith("[") && hostname.EndsWith("]"))
        hostname = hostname.Mid(1, hostname.length() - 2);
    postEvent(EVT_RENAME_SERVER_BY_HOSTNAME_PORT,
              RenameServerByHostnamePortEvent(hostname, static_cast<uint32_t>(portNumberOf(port)), name));
    return "OK";
}

wxString IPCServer::requestDeviceRename(const ControlRequest& request, SyncClass&)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!parseQualifiedAddress(request.a1(), address, connectionId))
        return "ERROR: Invalid address";
    if (utf8Length(request.a2()) > kMaxNicknameBytes)
        return "ERROR: Nickname too long";
    postEvent(EVT_RENAME_DEVICE, AddressConnIdStringPayload(address, connectionId, request.a2()));
    return "OK";
}
