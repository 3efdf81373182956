// Switching auto-use rules on and off by command: the request handlers find the device or
// server in the records, the toggles flip the rule and use what it now applies to.

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/ToggleAutoUsePayload.h"
#include "app/use/AutoUseRule.h"

namespace {

// The device is used at once, or after the configured auto-use delay.
void useNowOrLater(LocalApplication& app, uint32_t address, uint16_t connectionId)
{
    wxString text;
    app.readConfigStringDefault("/General/AutoUseDelaySec", text, "0");
    long delay = LocalApplication::parseDelaySeconds(text);
    if (delay == 0)
        postEvent(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
    else
        app.delayedUse(address, connectionId, delay);
}

// Flips one of the three rules of a device, switches the two others off, and uses the device
// when the rule is now on and the device was not in use.
void toggleDeviceRule(LocalApplication& app, wxThreadEvent& event, AutoUseMatch kind)
{
    ToggleAutoUsePayload p;
    if (!takePayload(event, p))
        return;
    const AutoUseRule rule(app.getServerQualifier(p.serverName, p.serverSerial, p.serverInterfaceName), p.idProduct,
                           p.idVendor, p.address);
    if (!rule.has(kind)) {
        wxLogWarning("Auto-use rule of device %u on connection %u not changed: the server's name cannot be part "
                     "of a configuration key",
                     p.address, unsigned(p.connectionId));
        return;
    }
    if (rule.toggle(app.config, kind) && !(p.state & 0x02))
        useNowOrLater(app, p.address, p.connectionId);
}

} // namespace

void LocalApplication::handleToggleAutoUseDevicePort(wxThreadEvent& event)
{
    toggleDeviceRule(*this, event, AutoUseMatch::devicePort);
}

void LocalApplication::handleToggleAutoUseDevice(wxThreadEvent& event)
{
    toggleDeviceRule(*this, event, AutoUseMatch::device);
}

void LocalApplication::handleToggleAutoUsePort(wxThreadEvent& event)
{
    toggleDeviceRule(*this, event, AutoUseMatch::port);
}

void LocalApplication::handleToggleAutoUseHub(wxThreadEvent& event)
{
    ToggleAutoUsePayload p;
    if (!takePayload(event, p))
        return;
    const wxString qualifier = getServerQualifier(p.serverName, p.serverSerial, p.serverInterfaceName);
    const AutoUseRule rule(qualifier);
    if (!rule.has(AutoUseMatch::server)) {
        wxLogWarning("Auto-use rule of server \"%s\" not changed: its name cannot be a configuration key", qualifier);
        return;
    }
    if (!rule.toggle(config, AutoUseMatch::server))
        return;
    // The server's texts compared the way the rule key is formed, with "|" and the interface
    // name whenever interfaces qualify, also an empty one.
    auto matchText = [this](const wxString& name, const wxString& serial, const wxString& interfaceName) {
        wxString text = qualifyByName ? name : serial;
        if (qualifyByInterface)
            text << "|" << interfaceName;
        return text;
    };
    wxString wanted = matchText(p.serverName, p.serverSerial, p.serverInterfaceName);
    auto records = connections.lock();
    for (auto& [id, record] : records.all()) {
        const ConnectionEvent& c = *record->connection;
        if (matchText(c.serverName, c.serverSerial, c.interfaceName) != wanted)
            continue;
        for (const DeviceEvent& device : record->devices)
            if (!(device.state & 0x02))
                useNowOrLater(*this, device.address, c.connectionId);
    }
}

void LocalApplication::handleToggleAutoUseAll(wxThreadEvent&)
{
    if (!AutoUseRule(wxString()).toggle(config, AutoUseMatch::all))
        return;
    auto records = connections.lock();
    for (auto& [id, record] : records.all())
        for (const DeviceEvent& device : record->devices)
            if (!(device.state & 0x02))
                useNowOrLater(*this, device.address, record->connection->connectionId);
}

void LocalApplication::postToggleAutoUse(uint32_t address, uint16_t connectionId, int eventId)
{
    auto records = connections.lock();
    const auto [record, device] = records.findDeviceInRecord(address, connectionId);
    if (!device)
        return;
    const ConnectionEvent& c = *record->connection;
    postEvent(eventId, ToggleAutoUsePayload(device->serverSerial, c.serverName, c.interfaceName, device->idProduct,
                                            device->idVendor, address, connectionId, device->state));
}

void LocalApplication::handleAutoUseDevicePortRequest(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (takePayload(event, request))
        postToggleAutoUse(request.address, request.connectionId, EVT_TOGGLE_AUTO_USE_DEVICE_PORT);
}

void LocalApplication::handleAutoUseDeviceRequest(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (takePayload(event, request))
        postToggleAutoUse(request.address, request.connectionId, EVT_TOGGLE_AUTO_USE_DEVICE);
}

void LocalApplication::handleAutoUsePortRequest(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (takePayload(event, request))
        postToggleAutoUse(request.address, request.connectionId, EVT_TOGGLE_AUTO_USE_PORT);
}

void LocalApplication::handleAutoUseHubRequest(wxThreadEvent& event)
{
    // The server's name comes as the event's text, not as a payload.
    wxString name = event.GetString();
    auto records = connections.lock();
    for (auto& [id, record] : records.all()) {
        const ConnectionEvent& c = *record->connection;
        if (c.serverName == name) {
            postEvent(EVT_TOGGLE_AUTO_USE_HUB, ToggleAutoUsePayload(c.serverSerial, c.serverName, c.interfaceName, 0, 0, 0, 0, 0));
            return;
        }
    }
}
