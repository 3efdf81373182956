/*
 * Builds the auto-use keys of a server or one device from its qualifier, ids and address, then
 * reads and writes those entries through ConfigStore. has() decides which kinds exist for this
 * rule and key() formats them. match, switchOff, switchOffWhereOn and toggle all walk
 * kWidestFirst, so they see the kinds in the same order.
 */
#include "app/use/AutoUseRule.h"

#include "app/ConfigStore.h"
#include "app/payloads/DeviceEvent.h"
#include "app/use/DeviceUseKeys.h"

// Namespace-scope definition of the static array: the range-for loops bind a reference to it, and
// before C++17 that needs this definition to link.
constexpr AutoUseMatch AutoUseRule::kWidestFirst[];

namespace {

// A missing entry makes readString fail, so it counts as off just like "0".
bool entryOn(ConfigStore& config, const wxString& key)
{
    wxString text;
    return config.readString(key, text) && AutoUseRule::isOn(text);
}

} // namespace

// forDevice stays false here, so has() is false for the three device kinds and only all and server
// can have keys.
AutoUseRule::AutoUseRule(const wxString& qualifier)
    : qualifier(qualifier), qualifierUsable(DeviceUseKeys::usableInKey(qualifier))
{
}

AutoUseRule::AutoUseRule(const wxString& qualifier, uint16_t idProduct, uint16_t idVendor, uint32_t address)
    : qualifier(qualifier),
      qualifierUsable(DeviceUseKeys::usableInKey(qualifier)),
      forDevice(true),
      idProduct(idProduct),
      idVendor(idVendor),
      address(address)
{
}

AutoUseRule::AutoUseRule(const wxString& qualifier, const DeviceEvent& device)
    : AutoUseRule(qualifier, device.idProduct, device.idVendor, device.address)
{
}

bool AutoUseRule::isDeviceKind(AutoUseMatch kind)
{
    return kind == AutoUseMatch::devicePort || kind == AutoUseMatch::device || kind == AutoUseMatch::port;
}

bool AutoUseRule::has(AutoUseMatch kind) const
{
    switch (kind) {
    case AutoUseMatch::all:
        return true;
    case AutoUseMatch::server:
        // A usable but empty qualifier has no server rule, because its key would be "/AutoShare/"
        // itself.
        return qualifierUsable && !qualifier.empty();
    case AutoUseMatch::devicePort:
    case AutoUseMatch::device:
    case AutoUseMatch::port:
        return qualifierUsable && forDevice;
    case AutoUseMatch::notSet:
        break;
    }
    return false;
}

wxString AutoUseRule::key(AutoUseMatch kind) const
{
    if (!has(kind))
        return wxString();
    // With qualifier "srv", idProduct 4660, idVendor 22136 and address 7, the device-port key is
    // "/AutoShare/srv.4660.22136.7", the device key "/AutoShare/srv.4660.22136" and the port key
    // "/AutoShare/srv.7". The ids go through int so they print in decimal.
    const wxString group = wxString(kGroup) + "/";
    switch (kind) {
    case AutoUseMatch::all:
        return kAllKey;
    case AutoUseMatch::server:
        return group + qualifier;
    case AutoUseMatch::devicePort:
        return group + wxString::Format("%s.%d.%d.%u", qualifier, int(idProduct), int(idVendor), address);
    case AutoUseMatch::device:
        return group + wxString::Format("%s.%d.%d", qualifier, int(idProduct), int(idVendor));
    case AutoUseMatch::port:
        return group + wxString::Format("%s.%u", qualifier, address);
    case AutoUseMatch::notSet:
        break;
    }
    return wxString();
}

wxString AutoUseRule::deviceKeyPrefix() const
{
    // This ends with a dot, so it is a prefix of all three device keys and of no server key.
    return qualifierUsable ? wxString(kGroup) + "/" + qualifier + "." : wxString();
}

AutoUseMatch AutoUseRule::match(ConfigStore& config) const
{
    return match([&config](const wxString& entry) { return entryOn(config, entry); });
}

void AutoUseRule::switchOff(ConfigStore& config, Reach reach) const
{
    // With Reach::deviceKinds only the device kinds are written, so the all and server entries
    // keep their values.
    for (AutoUseMatch kind : kWidestFirst)
        if (has(kind) && (reach == Reach::allKinds || isDeviceKind(kind)))
            config.writeString(key(kind), "0");
}

void AutoUseRule::switchOffWhereOn(ConfigStore& config) const
{
    for (AutoUseMatch kind : kWidestFirst) {
        if (!has(kind))
            continue;
        const wxString entry = key(kind);
        if (entryOn(config, entry))
            config.writeString(entry, "0");
    }
}

bool AutoUseRule::toggle(ConfigStore& config, AutoUseMatch kind) const
{
    if (!has(kind))
        return false;
    const wxString flipped = key(kind);
    // Reads the entry as it is now and writes its opposite, so a missing entry becomes "1".
    const bool nowOn = !entryOn(config, flipped);
    config.writeString(flipped, nowOn ? "1" : "0");
    // The siblings get "0" whichever way the flip went, and this creates their entries if they are
    // missing.
    if (isDeviceKind(kind))
        for (AutoUseMatch sibling : kWidestFirst)
            if (sibling != kind && isDeviceKind(sibling))
                config.writeString(key(sibling), "0");
    return nowOn;
}
