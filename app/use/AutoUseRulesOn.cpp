/*
 * Loads every "/AutoShare" entry that is exactly "1" in a single group read and keeps the keys
 * lower-cased and sorted, so a lookup is a binary search. Server works out once per qualifier what
 * the all rule and the server rule say, and whether any device key of that server is on. Its match
 * builds a device's own keys only when that can change the result. Server keeps a reference to the
 * AutoUseRulesOn it came from and must not outlive it.
 */
#include "app/use/AutoUseRulesOn.h"

#include <algorithm>

#include "app/ConfigStore.h"
#include "app/payloads/DeviceEvent.h"

AutoUseRulesOn::AutoUseRulesOn(ConfigStore& config)
{
    const wxString group = AutoUseRule::kGroup;
    for (const auto& entry : config.readGroup(group))
        if (AutoUseRule::isOn(entry.second))
            keys.push_back((group + "/" + entry.first).Lower());
    std::sort(keys.begin(), keys.end());
}

bool AutoUseRulesOn::on(const wxString& key) const
{
    return std::binary_search(keys.begin(), keys.end(), key.Lower());
}

bool AutoUseRulesOn::anyStartsWith(const wxString& prefix) const
{
    const wxString lower = prefix.Lower();
    // In sorted order, a key that starts with the prefix is never less than the prefix, so if the
    // first key not less than it does not start with it, no key does.
    auto first = std::lower_bound(keys.begin(), keys.end(), lower);
    return first != keys.end() && first->StartsWith(lower);
}

AutoUseRulesOn::Server::Server(const AutoUseRulesOn& rules, const wxString& qualifier)
    : rules(rules), qualifier(qualifier)
{
    const AutoUseRule rule(qualifier);
    // The rule has no device, so only the all and server kinds take part.
    serverWide = rule.match([&rules](const wxString& key) { return rules.on(key); });
    // Shown for the server whatever the rule for all devices says.
    serverOn = rule.has(AutoUseMatch::server) && rules.on(rule.key(AutoUseMatch::server));
    const wxString prefix = rule.deviceKeyPrefix();
    deviceRules = !prefix.empty() && rules.anyStartsWith(prefix);
}

AutoUseMatch AutoUseRulesOn::Server::match(const DeviceEvent& device) const
{
    // A wider rule in force already wins, and without any on key under the prefix a device match
    // would give notSet anyway.
    if (serverWide != AutoUseMatch::notSet || !deviceRules)
        return serverWide;
    return AutoUseRule(qualifier, device).match([this](const wxString& key) { return rules.on(key); });
}
