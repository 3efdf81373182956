// Switches that start and stop lookup services.

#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/payloads/LookupStateControlEvent.h"

// Action 0 starts the named service and 1 stops it, so every caller passes on ? 0 : 1.
void LocalApplication::postLookupControl(const wxString& serviceName, int action)
{
    postEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent(serviceName, action));
}

void LocalApplication::toggleLookupSwitch(const wxString& key, const wxString& serviceName)
{
    // An unset key reads as false and flips to true, so the first toggle writes true and starts
    // the service.
    bool on = !getConfigBool(key, false);
    writeConfigBool(key, on);
    postLookupControl(serviceName, on ? 0 : 1);
}

void LocalApplication::handleToggleAutoFind(wxThreadEvent&)
{
    // Unlike the reverse-lookup switches, AutoFind falls back to autoFindDefault when unset. One
    // value drives both Bonjour services.
    bool on = !getConfigBool("/General/AutoFind", autoFindDefault);
    writeConfigBool("/General/AutoFind", on);
    postLookupControl("Bonjour", on ? 0 : 1);
    postLookupControl("Bonjour SSL", on ? 0 : 1);
}

void LocalApplication::handleDisableAutoFind(wxThreadEvent&)
{
    // Writes false and posts stop for both services even when they are already off.
    writeConfigBool("/General/AutoFind", false);
    postLookupControl("Bonjour", 1);
    postLookupControl("Bonjour SSL", 1);
}

void LocalApplication::handleToggleReverseLookup(wxThreadEvent&)
{
    toggleLookupSwitch("/General/ReverseLookup", "Reverse");
}

void LocalApplication::handleToggleSSLReverseLookup(wxThreadEvent&)
{
    toggleLookupSwitch("/General/SSLReverseLookup", "SSLReverse");
}
