// Saved device passwords: "/General/PresavedPasswords" holds pairs of a device name (server
// qualifier, ".", device address) and its password, all separated by commas. The text is read
// as pairs and a device's pair is found by its whole name, never by a part of the text, so one
// device's name inside another's (or inside a password) cannot be taken for it. Passwords are
// never logged.

#include <algorithm>
#include <utility>
#include <vector>

#include <wx/log.h>

#include "app/LocalApplication.h"
#include "app/payloads/AddressConnIdStringPayload.h"

namespace {

const char* const kPasswordsKey = "/General/PresavedPasswords";

using Pair = std::pair<wxString, wxString>;

// Every "," separates, an empty token counts, a final "," gives no last empty token; a name
// without a password after it has an empty one.
std::vector<Pair> parsePairs(const wxString& text)
{
    std::vector<wxString> tokens;
    wxString token;
    for (wxUniChar c : text) {
        if (c == ',') {
            tokens.push_back(token);
            token.clear();
        } else {
            token += c;
        }
    }
    if (!token.empty())
        tokens.push_back(token);
    std::vector<Pair> pairs;
    for (size_t i = 0; i < tokens.size(); i += 2)
        pairs.emplace_back(tokens[i], i + 1 < tokens.size() ? tokens[i + 1] : wxString());
    return pairs;
}

wxString joinPairs(const std::vector<Pair>& pairs)
{
    wxString text;
    for (const Pair& pair : pairs) {
        if (!text.empty())
            text << ",";
        text << pair.first << "," << pair.second;
    }
    return text;
}

wxString deviceName(const wxString& qualifier, uint32_t address)
{
    return wxString::Format("%s.%u", qualifier, address);
}

template <class Entry>
typename std::vector<Entry>::iterator findEntry(std::vector<Entry>& list, uint32_t address, uint16_t connectionId)
{
    return std::find_if(list.begin(), list.end(), [&](const Entry& entry) {
        return entry.address == address && entry.connectionId == connectionId;
    });
}

} // namespace

wxString LocalApplication::findPresavedPassword(uint32_t address, uint16_t connectionId)
{
    auto records = connections.lock();
    return findPresavedPassword(records, address, connectionId);
}

wxString LocalApplication::findPresavedPassword(ConnectionRecords::Locked& records, uint32_t address,
                                                uint16_t connectionId)
{
    ConnectionRecords::DeviceList& rejected = records.rejectedPresavedPasswords();
    if (findEntry(rejected, address, connectionId) != rejected.end())
        return wxString();
    wxString stored;
    if (!readConfigString(kPasswordsKey, stored))
        return wxString();
    wxString qualifier = qualifierOf(records, connectionId);
    if (qualifier.empty())
        return wxString();
    wxString name = deviceName(qualifier, address);
    for (const Pair& pair : parsePairs(stored))
        if (pair.first == name)
            return pair.second;
    return wxString();
}

void LocalApplication::commitPresavedPassword(ConnectionRecords::Locked& records, uint32_t address,
                                              uint16_t connectionId)
{
    auto& pendingPasswords = records.pendingPresavedPasswords();
    auto pending = findEntry(pendingPasswords, address, connectionId);
    if (pending == pendingPasswords.end())
        return;
    wxString password = pending->string;
    pendingPasswords.erase(pending);
    // Without a record or a qualifier the device has no name to be stored under.
    wxString qualifier = qualifierOf(records, connectionId);
    if (qualifier.empty())
        return;
    if (qualifier.Contains(",")) {
        wxLogWarning("Password for device %u on connection %u not saved: the server's name contains a comma",
                     address, unsigned(connectionId));
        return;
    }
    wxString name = deviceName(qualifier, address);
    wxString stored;
    readConfigString(kPasswordsKey, stored);
    std::vector<Pair> pairs = parsePairs(stored);
    // The password the server has just accepted replaces an older one of the device, which
    // would otherwise stay first and be the one found.
    auto own = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& pair) { return pair.first == name; });
    if (own != pairs.end()) {
        if (own->second == password)
            return;
        own->second = password;
    } else {
        pairs.emplace_back(name, password);
    }
    writeConfigString(kPasswordsKey, joinPairs(pairs));
}

void LocalApplication::handlePresaveDevicePassword(wxThreadEvent& event)
{
    AddressConnIdStringPayload request;
    if (!takePayload(event, request))
        return;
    const wxString& password = request.string;
    auto records = connections.lock();
    auto& pendingPasswords = records.pendingPresavedPasswords();
    ConnectionRecords::DeviceList& rejectedPasswords = records.rejectedPresavedPasswords();
    if (password.Contains(",")) {
        // A comma would shift every pair after it.
        wxLogWarning("Password for device %u on connection %u refused: a saved password may not contain a comma",
                     request.address, unsigned(request.connectionId));
        return;
    }
    auto rejected = findEntry(rejectedPasswords, request.address, request.connectionId);
    if (rejected != rejectedPasswords.end())
        rejectedPasswords.erase(rejected);
    auto pending = findEntry(pendingPasswords, request.address, request.connectionId);
    if (!password.empty()) {
        if (pending != pendingPasswords.end())
            pending->string = password;
        else
            pendingPasswords.push_back(request);
        return;
    }
    if (request.address == 0 && request.connectionId == 0) {
        writeConfigString(kPasswordsKey, "");
        pendingPasswords.clear();
        rejectedPasswords.clear();
        return;
    }
    if (pending != pendingPasswords.end())
        pendingPasswords.erase(pending);
    wxString qualifier = qualifierOf(records, request.connectionId);
    if (qualifier.empty())
        return;
    wxString stored;
    if (!readConfigString(kPasswordsKey, stored))
        return;
    wxString name = deviceName(qualifier, request.address);
    std::vector<Pair> pairs = parsePairs(stored);
    auto kept = std::remove_if(pairs.begin(), pairs.end(), [&](const Pair& pair) { return pair.first == name; });
    if (kept == pairs.end())
        return;
    pairs.erase(kept, pairs.end());
    writeConfigString(kPasswordsKey, joinPairs(pairs));
}
