#pragma once

// The configuration keys of event scripts under "/Events/", built from a server qualifier and
// a device's ids and address, and the rule for any key built from a server's text (the keys
// of the auto-use rules are AutoUseRule's).
//
// A qualifier is text a server sent (its name, serial and interface name). A "/" in it would
// move the key into another group, and a line end or other control character would break the
// configuration file's lines, so keys are built from a qualifier only when usableInKey says so;
// the qualified keys of an unusable one are skipped. Pure functions; any thread.

#include <cstdint>
#include <vector>

#include <wx/string.h>

class DeviceUseKeys {
public:
    // True when text from a server may become part of a configuration key.
    static bool usableInKey(const wxString& serverText);

    // The keys of one script kind (such as "onClientBeforeBind"), most specific first: vendor,
    // product, address and qualifier; vendor and product; qualifier. The two qualified ones are
    // left out when the qualifier is not usable.
    static std::vector<wxString> scriptKeys(const char* kind, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                            const wxString& qualifier);

    // True for a script key as a custom event stores it (without "/Events/"): one of the four
    // script kinds, ASCII case ignored, then nothing or "." and further parts; no "/", no "..",
    // no control character.
    static bool validScriptKey(const wxString& key);

    // True when text begins with "onclient", ASCII case ignored.
    static bool startsWithOnClient(const wxString& text);
};
