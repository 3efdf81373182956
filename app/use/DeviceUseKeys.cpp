/*
 * Builds event-script configuration keys and checks key text. Text coming from a server is
 * screened for "/" and control characters. Keys a custom event stores must begin with one of four
 * script kinds, compared with ASCII case ignored.
 */
#include "app/use/DeviceUseKeys.h"

#include <cctype>
#include <string>

namespace {

bool isControl(wxUniChar c)
{
    return c.GetValue() < 0x20 || c.GetValue() == 0x7f;
}

bool startsWithAsciiCaseless(const wxString& text, const char* prefix)
{
    size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= text.length())
            return false;
        wxUniChar c = text[i];
        // Non-ASCII characters never match. The prefix must be lower-case ASCII, because only the
        // text side is lowered.
        if (!c.IsAscii() || std::tolower(static_cast<unsigned char>(char(c))) != prefix[i])
            return false;
    }
    return true;
}

} // namespace

bool DeviceUseKeys::usableInKey(const wxString& serverText)
{
    for (wxUniChar c : serverText)
        if (c == '/' || isControl(c))
            return false;
    return true;
}

std::vector<wxString> DeviceUseKeys::scriptKeys(const char* kind, uint16_t idVendor, uint16_t idProduct,
                                                uint32_t address, const wxString& qualifier)
{
    wxString base = wxString("/Events/") + kind;
    std::vector<wxString> keys;
    bool qualified = usableInKey(qualifier);
    // For example, kind "onClientBeforeBind", vendor 0x1234, product 0x5678, address 7 and
    // qualifier "srv" give "/Events/onClientBeforeBind.1234.5678.7.srv", then
    // "/Events/onClientBeforeBind.1234.5678", then "/Events/onClientBeforeBind.srv".
    if (qualified)
        keys.push_back(base + wxString::Format(".%04x.%04x.%u.", unsigned(idVendor), unsigned(idProduct), address) +
                       qualifier);
    keys.push_back(base + wxString::Format(".%04x.%04x", unsigned(idVendor), unsigned(idProduct)));
    if (qualified)
        keys.push_back(base + "." + qualifier);
    return keys;
}

bool DeviceUseKeys::validScriptKey(const wxString& key)
{
    static const char* const kinds[] = {"onclientbeforebind", "onclientafterbind", "onclientbeforeunbind",
                                        "onclientafterunbind"};
    if (key.Contains("..") || !usableInKey(key))
        return false;
    for (const char* kind : kinds) {
        size_t length = std::char_traits<char>::length(kind);
        // Requiring "." or the end right after the kind refuses "onClientAfterBindX". The index is
        // in range, because a match means the key is at least length long, and equality
        // short-circuits first.
        if (startsWithAsciiCaseless(key, kind) && (key.length() == length || key[length] == '.'))
            return true;
    }
    return false;
}

bool DeviceUseKeys::startsWithOnClient(const wxString& text)
{
    return startsWithAsciiCaseless(text, "onclient");
}
