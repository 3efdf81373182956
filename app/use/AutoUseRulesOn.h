#pragma once

// The auto-use rules that are on, read from the configuration as one group: a report looks at
// the rules of each of a thousand devices, and reading them entry by entry cost more than all
// the rest of the report. Keys compare without regard to case, as the configuration file's
// entry names do. A device's own keys are built only for a server that has a device rule at
// all (a key that begins with AutoUseRule::deviceKeyPrefix): building them for every device
// was, even so, most of a report's time on the main thread.
//
// A copy: made on one thread, then read only; it never changes with the configuration.

#include <vector>

#include <wx/string.h>

#include "app/use/AutoUseRule.h"

class ConfigStore;
class DeviceEvent;

class AutoUseRulesOn {
public:
    explicit AutoUseRulesOn(ConfigStore& config);

    // What applies to the devices of one server, worked out once for all of them.
    class Server {
    public:
        // The server's own rule is on.
        bool serverRuleOn() const { return serverOn; }
        // The rule in force for one of the server's devices.
        AutoUseMatch match(const DeviceEvent& device) const;

    private:
        friend class AutoUseRulesOn;
        Server(const AutoUseRulesOn& rules, const wxString& qualifier);

        const AutoUseRulesOn& rules;
        wxString qualifier;
        // What the two widest kinds say; they win over every device kind.
        AutoUseMatch serverWide = AutoUseMatch::notSet;
        bool serverOn = false;
        bool deviceRules = false;
    };
    Server forServer(const wxString& qualifier) const { return Server(*this, qualifier); }

    // Whether one entry is on.
    bool on(const wxString& key) const;

private:
    bool anyStartsWith(const wxString& prefix) const;

    // The keys of the entries that are on, lower case, sorted.
    std::vector<wxString> keys;
};
