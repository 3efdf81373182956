#pragma once

// The auto-use rule of a device: five configuration entries under "/AutoShare/", any one of
// which makes the client use the device whenever it is announced free. Every reader and
// writer of these entries goes through this type, so their keys, the order they are read in
// and what "on" means are stated here once.
//
//   kind         key                                  applies to
//   all          /AutoShare/All                       every device of every server
//   server       /AutoShare/<Q>                       every device of that server
//   device-port  /AutoShare/<Q>.<idProduct>.<idVendor>.<address>
//   device       /AutoShare/<Q>.<idProduct>.<idVendor> that product at any address of the server
//   port         /AutoShare/<Q>.<address>             any device at that address of the server
//
// Q is the server's qualifier (LocalApplication::getServerQualifier), the ids and the address
// decimal, the product id first. Q is text a server sent: one that cannot stand in a key
// (DeviceUseKeys::usableInKey) leaves the device only the rule for all devices, and an empty
// one has no server rule of its own (its key would be the group itself), while its device
// keys are well formed.
//
// A rule is on when its entry is exactly "1"; a missing entry, "0" and any other text (true,
// 01, a 1 with a blank) are off. The client writes only "1" and "0".
//
// Pure apart from the configuration handed in; any thread.

#include <cstdint>

#include <wx/string.h>

class ConfigStore;
class DeviceEvent;

// The kinds of rule, and which one is in force for a device: the widest first, the order in
// which they are read, win in a report and are switched off.
enum class AutoUseMatch { notSet, all, server, devicePort, device, port };

class AutoUseRule {
public:
    static constexpr const char* kGroup = "/AutoShare";
    static constexpr const char* kAllKey = "/AutoShare/All";

    // Only this text switches a rule on.
    static bool isOn(const wxString& text) { return text == "1"; }

    // The rules of every device of one server: the rule for all devices and the server's own.
    explicit AutoUseRule(const wxString& qualifier);
    // All five rules of one device.
    AutoUseRule(const wxString& qualifier, uint16_t idProduct, uint16_t idVendor, uint32_t address);
    AutoUseRule(const wxString& qualifier, const DeviceEvent& device);

    // Whether the rule of this kind has a key: the server's qualifier may stand in it, and for
    // the three device kinds the rule was made for a device.
    bool has(AutoUseMatch kind) const;
    // The key of one kind; empty when the rule has none.
    wxString key(AutoUseMatch kind) const;
    // What every device key of this server begins with, for readers that look for any device
    // rule of a server at once; empty when the qualifier cannot stand in a key.
    wxString deviceKeyPrefix() const;

    // The kind in force: the first that is on, widest first, reading no further. isOnKey(key)
    // says whether one entry is on.
    template <class IsOnKey>
    AutoUseMatch match(IsOnKey&& isOnKey) const
    {
        for (AutoUseMatch kind : kWidestFirst)
            if (has(kind) && isOnKey(key(kind)))
                return kind;
        return AutoUseMatch::notSet;
    }
    // The same, read from the configuration one entry at a time.
    AutoUseMatch match(ConfigStore& config) const;

    // Which rules a reset reaches: the device's own three kinds, or all five.
    enum class Reach { deviceKinds, allKinds };
    // Writes "0" to every key within reach, creating the entries that are missing, so that the
    // toggles find them off.
    void switchOff(ConfigStore& config, Reach reach) const;
    // Writes "0" to those of the five that are on; nothing else is created or changed.
    void switchOffWhereOn(ConfigStore& config) const;

    // Flips the rule of one kind ("1" becomes "0"; anything else, a missing entry too, "1")
    // and returns whether it is on now. Flipping one of the three device kinds writes "0" to
    // the two others, whichever way it went: at most one of them is on. Nothing is written
    // when the rule has no key of that kind.
    bool toggle(ConfigStore& config, AutoUseMatch kind) const;

private:
    static constexpr AutoUseMatch kWidestFirst[] = {AutoUseMatch::all, AutoUseMatch::server, AutoUseMatch::devicePort,
                                                    AutoUseMatch::device, AutoUseMatch::port};
    static bool isDeviceKind(AutoUseMatch kind);

    wxString qualifier;
    bool qualifierUsable = false;
    bool forDevice = false;
    uint16_t idProduct = 0;
    uint16_t idVendor = 0;
    uint32_t address = 0;
};
