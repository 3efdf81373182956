#include "net/ManualLookupService.h"

#include <wx/log.h>
#include <wx/tokenzr.h>

#include "app/Application.h"
#include "app/EventIds.h"
#include "app/TextReaders.h"
#include "app/payloads/HostPortPayload.h"
#include "net/TCPTransport.h"

namespace {

const char* const kListKey = "/Settings/ManualHubs";

bool isValidPort(long port)
{
    return port >= 1 && port <= 65535;
}

// Every item of a comma-separated list, empty ones included.
wxArrayString splitList(const wxString& list)
{
    return wxStringTokenize(list, ",", wxTOKEN_RET_EMPTY_ALL);
}

// An item as a scan reads it: the host before its last colon, in the one form, and the port
// after it; false when there is no colon or no number after it.
bool readItem(const wxString& item, wxString& host, long& port)
{
    wxString hostText, portText;
    if (!splitAtLastColon(item, hostText, portText) || !portText.Trim(true).Trim(false).ToLong(&port))
        return false;
    host = ManualLookupService::normalizeHost(hostText);
    return true;
}

// A stored item is the entry of host (in the one form) and port when a scan would connect to
// that server for it: an item written by hand ("[FE80::1]:17602", " Host : 80") is found as
// well as one this service stored.
bool namesServer(const wxString& item, const wxString& host, long port)
{
    wxString itemHost;
    long itemPort = 0;
    return !isFarreachAddress(item) && readItem(item, itemHost, itemPort) && itemPort == port && itemHost == host;
}

} // namespace

ManualLookupService::ManualLookupService(Application* application)
    : LookupService(application, "Manual", "Manually specify servers")
{
    using M = ManualLookupService;
    bindings.bind(EVT_ADD_MANUAL_HUB, static_cast<void (M::*)(wxThreadEvent&)>(&M::addManualHub), this);
    bindings.bind(EVT_RESCAN_MANUAL_HUBS, &M::handleRescan, this);
    bindings.bind(EVT_REMOVE_MANUAL_HUB, &M::handleRemoveManualHub, this);
    delayedRescanThread = std::thread(&ManualLookupService::delayedRescanThreadRoutine, this);
}

ManualLookupService::~ManualLookupService()
{
    {
        std::lock_guard<std::mutex> lock(delayLock);
        delayCancelled = true;
    }
    delayCondition.notify_all();
    if (delayedRescanThread.joinable())
        delayedRescanThread.join();
}

void ManualLookupService::delayedRescanThreadRoutine()
{
    std::unique_lock<std::mutex> lock(delayLock);
    if (!delayCondition.wait_for(lock, std::chrono::seconds(1), [&] { return delayCancelled; }))
        postEvent(EVT_RESCAN_MANUAL_HUBS);
}

void ManualLookupService::start()
{
    rescanManualHubs();
}

void ManualLookupService::stop() {}

void ManualLookupService::refresh()
{
    rescanManualHubs();
}

wxString ManualLookupService::normalizeHost(const wxString& host)
{
    wxString key = host;
    key.Trim(true).Trim(false);
    if (key.StartsWith("[") && key.EndsWith("]"))
        key = key.Mid(1, key.length() - 2);
    return key.Lower();
}

wxString ManualLookupService::entryText(const wxString& host, int port)
{
    return wxString::Format("%s:%d", normalizeHost(host), port);
}

bool ManualLookupService::listContainsNumber(long number, const wxString& list)
{
    for (const wxString& item : splitList(list)) {
        long value;
        if (item.ToLong(&value) && value == number)
            return true;
    }
    return false;
}

bool ManualLookupService::isStorable(const wxString& host, int port)
{
    const wxString key = normalizeHost(host);
    // A comma would split the entry into two when the list is read back; no host name or
    // address is longer than a DNS name may be.
    return !key.empty() && key.length() <= kMaxHostLength && key.Find(',') == wxNOT_FOUND && isValidPort(port);
}

void ManualLookupService::announce(const wxString& host, int port, const wxString& serial)
{
    bool tls = listContainsNumber(port, application->getConfigString("/General/SSLPort", "17601"));
    announceTransport(new TCPTransport(-1, application, host, port, tls), serial);
}

void ManualLookupService::addManualHub(wxThreadEvent& event)
{
    event.Skip();
    HostPortPayload hub;
    if (takePayload(event, hub))
        addManualHub(hub.host, hub.port);
}

void ManualLookupService::addManualHub(const wxString& host, int port)
{
    if (!isStorable(host, port)) {
        wxLogMessage("Manual server \"%s\" port %d not added: not a host and a port from 1 to 65535", host, port);
        return;
    }
    wxString key = normalizeHost(host);
    wxString entry = entryText(host, port);
    wxString list = application->getConfigString(kListKey, "");
    for (const wxString& item : splitList(list)) {
        if (namesServer(item, key, port))
            return;
    }
    application->writeConfigString(kListKey, list.empty() ? entry : list + "," + entry);
    announce(key, port, entry);
}

void ManualLookupService::handleRemoveManualHub(wxThreadEvent& event)
{
    // The connection manager's handler of the same event closes the connection.
    event.Skip();
    HostPortPayload hub;
    if (takePayload(event, hub))
        removeManualHub(hub.host, hub.port);
}

void ManualLookupService::removeManualHub(const wxString& host, int port)
{
    const wxString key = normalizeHost(host);
    wxArrayString items = splitList(application->getConfigString(kListKey, ""));
    bool removed = false;
    for (wxString& item : items) {
        if (namesServer(item, key, port)) {
            item.clear();
            removed = true;
        }
    }
    if (!removed)
        return;
    wxString list = wxJoin(items, ',', '\0');
    list.Replace(",,", ",");
    if (list.EndsWith(","))
        list.RemoveLast();
    if (list.StartsWith(","))
        list = list.AfterFirst(',');
    application->writeConfigString(kListKey, list);
}

void ManualLookupService::handleRescan(wxThreadEvent&)
{
    start();
}

void ManualLookupService::rescanManualHubs()
{
    for (const wxString& item : splitList(application->getConfigString(kListKey, ""))) {
        wxString host;
        long port = 0;
        if (isFarreachAddress(item) || !readItem(item, host, port))
            continue;
        if (!isValidPort(port)) {
            wxLogMessage("Manual server entry \"%s\" skipped: port %ld is outside 1 to 65535", item, port);
            continue;
        }
        if (host.empty())
            continue;
        if (connectedTo && connectedTo(host, static_cast<int>(port)))
            continue;
        announce(host, static_cast<int>(port), item);
    }
}
