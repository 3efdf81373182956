// The embedded language table and the lookup of translated texts.

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/EmbeddedResource.h"
#include "app/Translation.h"

namespace {

// The table's sections must come in this order; the first one also serves while no language has
// been set.
const char* const kLanguages[] = {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"};

// Every key of every section, in table order.
const char* const kKeys[] = {
    "AUTO_FIND_HUBS_MENU_ITEM", "SPECIFY_HUBS_MENU_ITEM", "AUTOUSE_ALL_DEVICES_MENU_ITEM", "START_MINIMIZED_MENU_ITEM",
    "ALWAYS_ON_TOP_MENU_ITEM", "SYSTEM_MESSAGES_MENU_ITEM", "INSTALL_SERVICE_TEXT", "UNINSTALL_SERVICE_TEXT",
    "DEBUG_MODE_MENU_ITEM", "SETTINGS_MENU_ITEM", "ABOUT_MENU_ITEM", "EXIT_MENU_ITEM", "SETTINGS_DIALOG_TITLE",
    "AUTO_USE_DEVICES_ON_HUB_MENU_ITEM", "USE_DEVICES_ON_HUB_MENU_ITEM", "RENAME_SERVER_MENU_ITEM",
    "REVERSE_CLIENTS_MENU_ITEM", "PROPERTIES_MENU_ITEM", "USE_MENU_ITEM", "STOP_USING_MENU_ITEM",
    "DEVICE_IN_USE_MENU_ITEM", "DISCONNECT_USER_MENU_ITEM", "AUTO_USE_DEVICE_MENU_ITEM", "AUTO_USE_PORT_MENU_ITEM",
    "AUTO_USE_DEVICE_PORT_MENU_ITEM", "RENAME_DEVICE_MENU_ITEM", "IGNORE_DEVICE_MENU_ITEM",
    "CUSTOM_EVENT_HANDLER_MENU_ITEM", "HOTKEYS_EVENT_HANDLER_MENU_ITEM", "ABOUT_DIALOG_TITLE", "CLOSE_BUTTON_LABEL",
    "STATISTICS_BUTTON_LABEL", "SPECIFY_HUBS_DIALOG_TITLE", "HUBS_TAB_TITLE", "HOTKEYS_DIALOG_TITLE",
    "ADD_BUTTON_LABEL", "REMOVE_BUTTON_LABEL", "SPECIFY_HUBS_ADVANCED_TAB_LABEL", "SPECIFY_HUBS_ENABLE_REVERSE_LABEL",
    "SPECIFY_HUBS_ENABLE_SSL_REVERSE_LABEL", "SPECIFY_REVERSE_CLIENTS_DIALOG_TITLE", "SYSTEM_MESSAGES_DIALOG_TITLE",
    "CLEAR_SYSTEM_MESSAGES_BUTTON_LABEL", "COPY_TO_CLIPBOARD_BUTTON_LABEL", "OK_BUTTON_LABEL", "CANCEL_BUTTON_LABEL",
    "SAVE_PASSWORD_LABEL", "DEVICE_PROPERTIES_DIALOG_TITLE", "DEVICE_PROPERTIES_NAME_LABEL",
    "DEVICE_PROPERTIES_VENDOR_LABEL", "DEVICE_PROPERTIES_PRODUCT_LABEL", "DEVICE_PROPERTIES_VENDOR_ID_LABEL",
    "DEVICE_PROPERTIES_PRODUCT_ID_LABEL", "DEVICE_PROPERTIES_SERIAL_LABEL", "DEVICE_PROPERTIES_ADDRESS_LABEL",
    "SERVER_PROPERTIES_DIALOG_TITLE", "SERVER_PROPERTIES_NAME_LABEL", "SERVER_PROPERTIES_VERSION_LABEL",
    "SERVER_PROPERTIES_ADDRESS_LABEL", "SERVER_PROPERTIES_CONNECTED_FOR_LABEL", "SERVER_PROPERTIES_CONNECTION_ID_LABEL",
    "SERVER_PROPERTIES_SERIAL_NUMBER_LABEL", "SERVER_PROPERTIES_SERVER_NET_INT_LABEL", "SERVER_PROPERTIES_STATE_LABEL",
    "SERVER_PROPERTIES_FARREACH_LABEL", "IGNORE_DEVICE_QUESTION", "SERIAL_QUALIFY_IGNORE_DEVICE_QUESTION",
    "AUTO_USE_OFF_FOR_DEVICE_PORT", "AUTO_USE_OFF_FOR_DEVICE", "AUTO_USE_OFF_FOR_PORT", "AUTO_USE_OFF_FOR_HUB",
    "AUTO_USE_OFF", "ERROR_USING_DEVICE", "NOT_AUTHORIZED", "UNAUTHORIZED_AUTO_USE_HUB_DEVICE", "QUIT_WHILE_USING_MSG",
    "INSTALL_SERVICE_BUSY_USING_MSG", "LOG_REDIRECTED_MSG", "LOGFILE_OPEN_ERROR_MSG", "TREE_ROOT_LABEL",
    "STOP_USING_BEFORE_IGNORE_MSG", "CHECKING_FOR_UPDATES_MSG", "CLIENT_UPDATE_AVAILABLE", "YOU_HAVE_LATEST_CLIENT_MSG",
    "ERROR_CHECKING_FOR_UPDATE", "PLEASE_ENTER_NICKNAME_FOR_DEVICE", "NICKNAME_COMMA_ERROR", "RENAME_SERVER_MSG",
    "YOU_ARE_USING_THIS_DEVICE", "DEVICE_INUSE_ELSEWHERE", "NO_ONE_IS_USING_THIS_DEVICE", "ENTER_PASSWORD",
    "CONNECTING_HUB", "FAILED_TO_OPEN_CLIPBOARD", "GET_HUB_TO_ADD", "PLEASE_SELECT_BEFORE_DELETE", "GET_SSL_PASSWORD",
    "SHOW_MENU_ITEM", "HOTKEY_TO_USE", "HOTKEY_TO_STOP_USING", "BROWSE_FOR_FILE", "AUTOFIND_BONJOUR_INSTALL_QUESTION",
    "SERVICE_INSTALL_SUCCESS", "SUCCESS_REMOVE_SERVICE", "RENAME_LINK", "LATENCY_LINK", "ENABLE_LINK", "DISABLE_LINK",
    "LATENCY_GRAPH_TITLE", "LATENCY_NOW", "LATENCY_NSEC_AGO", "SECS_LABEL", "SAVE_BUTTON_LABEL",
    "RESTORE_DEFAULT_SETTINGS", "FARREACH_IS_DISABLED", "FARREACH_UNAVAILABLE_FROM_SERVER", "CLIENT_CERTIFICATE_FILE",
    "CERTIFICATE_AUTHORITY_FILE", "AUTOUSE_TAB_HEADING", "QUALIFY_AUTOUSE_BY_SERVER_NAME",
    "QUALIFY_AUTOUSE_BY_NETWORK_INTERFACE", "AUTOUSE_DELAY", "AUTOUSE_RETRY_DELAY", "PING_TAB_HEADING",
    "SERVER_PING_PERIOD", "SERVER_PING_TIMEOUT", "TRANSPORT_TAB_HEADING", "COMPRESSION_THRESHOLD", "BYTES_LABEL",
    "LOOKUP_TAB_HEADING", "LOOK_FOR_SERVERS_EVERY", "LISTEN_FOR_SERVERS_FOR", "WAIT_FOR_RESOLUTION_FOR",
    "DEFAULTS_TAB_HEADING", "OR_AN_FARREACH_ADDRESS", "AUTOFIND_UNAVAILABLE_MESSAGE", "PLEASE_WAIT_SEARCHING_HUBS",
    "HOTKEYS_NONE", "ASK_FOR_REVERSE_CLIENT", "SELECT_FROM_LIST_BEFORE_DELETE_ERROR_MSG", "IGNORE_ALL_BUTTON_LABEL",
    "IGNORE_JUST_THIS_BUTTON_LABEL", "IN_USE_BY_AT", "IN_USE_BY_YOU", "IN_USE_ELSEWHERE", "LANGUAGE_TAB_HEADING",
    "LANGUAGE_SIZER_HEADING", "CLEAR_SETTINGS_TO_DEFAULTS_QUESTION", "SAVE_SETTINGS_RESTART_QUESTION",
    "IGNORED_DEVICES_LABEL", "MANAGE_IGNORED_DEVICES_LINK_LABEL", "MANAGE_IGNORES_DIALOG_TITLE",
    "MANAGE_IGNORES_COLUMN_HEADINGS", "UNIGNORE_BUTTON_LABEL", "KICK_DEVICE_USER_QUESTION", "USERNAME_LABEL",
    "PASSWORD_LABEL", "INSUFFICIENT_PERMISSIONS_MSG", "SSL_PORT_LABEL", "YES_BUTTON_LABEL", "NO_BUTTON_LABEL",
    "YES_NEVER_PROMPT_BUTTON_LABEL", "LOG_TO_FILE_LABEL", "LOGGING_DATA_TO",
};

// Gives UTF-8 bytes so that expectations can be written as byte strings; the std::string is built
// from a C string, so it ends at the first zero byte.
std::string utf8(const wxString& text)
{
    return std::string(text.utf8_str().data());
}

// Sets the language for one test and puts back the empty code of a fresh process.
struct Language {
    explicit Language(const wxString& code) { setCurrentLanguage(code); }
    // The empty code put back here is the start-up state, in which lookups use the first section,
    // so no later case or test inherits a language.
    ~Language() { setCurrentLanguage(""); }
};

// One lookup: the language code to set, the key to translate and the text expected back.
struct LookupCase {
    const char* code;
    const char* key;
    const char* expected; // UTF-8
};

TEST(Translation, LooksUpTheKeyInTheCurrentLanguage)
{
    // Codes and keys match whole and case for case: a code must equal a section's header line, and
    // a key missing from the chosen section, unknown, or only a prefix of other keys comes back
    // unchanged. An unknown code also gives the key back, and an empty key gives an empty string.
    const LookupCase cases[] = {
        {"EN-US", "QUIT_WHILE_USING_MSG", "You are currently using USB devices.\n\nAre you sure you want to quit?"},
        {"EN-US", "LOGFILE_OPEN_ERROR_MSG", "The log file %s cannot be opened (%s)"},
        {"EN-US", "GET_SSL_PASSWORD", "Enter the SSL certificate password:"},
        {"EN-US", "PLEASE_WAIT_SEARCHING_HUBS", "(Please wait, searching for hubs...)"},
        {"EN-US", "INSTALL_SERVICE_BUSY_USING_MSG",
         "You must stop using all USB devices before installing the client as a service"},
        {"EN-US", "ERROR_USING_DEVICE", "There was a error using this device.\n%s"},
        {"EN-US", "NOT_AUTHORIZED", "You are not authorized to access this device."},
        {"EN-US", "UNAUTHORIZED_AUTO_USE_HUB_DEVICE",
         "Note, you are auto-using hub '%s' but you are not authorized to use attached device '%s'"},
        {"EN-US", "AUTO_USE_OFF_FOR_DEVICE_PORT", "(Auto-Use now off for this device/port)"},
        {"EN-US", "AUTO_USE_OFF_FOR_DEVICE", "(Auto-Use now off for this device)"},
        {"EN-US", "AUTO_USE_OFF_FOR_PORT", "(Auto-Use now off for this port)"},
        {"EN-US", "AUTO_USE_OFF_FOR_HUB", "(Auto-Use now off for this hub)"},
        {"EN-US", "AUTO_USE_OFF", "(Auto-Use all is now off)"},
        {"EN-US", "DEVICE_PROPERTIES_PRODUCT_ID_LABEL", "Product ID: "},
        // Before start-up chooses a language the first section serves.
        {"", "LOGFILE_OPEN_ERROR_MSG", "The log file %s cannot be opened (%s)"},
        {"FR-FR", "LOGFILE_OPEN_ERROR_MSG", "Impossible d'ouvrir le fichier journal %s (%s)"},
        {"DE-DE", "AUTO_USE_OFF_FOR_HUB", "(Automatische Verwendung f\xc3\xbcr diesen Hub jetzt aus)"},
        {"RU-RU", "GET_SSL_PASSWORD", "\xd0\x92\xd0\xb2\xd0\xb5\xd0\xb4\xd0\xb8\xd1\x82\xd0\xb5 \xd0\xbf\xd0\xb0\xd1\x80"
                                      "\xd0\xbe\xd0\xbb\xd1\x8c SSL-\xd1\x81\xd0\xb5\xd1\x80\xd1\x82\xd0\xb8\xd1\x84\xd0"
                                      "\xb8\xd0\xba\xd0\xb0\xd1\x82\xd0\xb0:"},
        {"ES-AR", "LOGGING_DATA_TO", "Registrando datos en %s"},
        // ZH-CN has no entry; the FR-FR entry that follows must not answer for it.
        {"ZH-CN", "INSTALL_SERVICE_BUSY_USING_MSG", "INSTALL_SERVICE_BUSY_USING_MSG"},
        {"ZH-CN", "SERIAL_QUALIFY_IGNORE_DEVICE_QUESTION", "SERIAL_QUALIFY_IGNORE_DEVICE_QUESTION"},
        {"ES-AR", "NO_SUCH_KEY", "NO_SUCH_KEY"},
        {"EN-US", "AUTO_USE", "AUTO_USE"},
        {"EN-US", "", ""},
        {"en-us", "AUTO_USE_OFF", "AUTO_USE_OFF"},
        {"XX-YY", "AUTO_USE_OFF", "AUTO_USE_OFF"},
        // Codes that occur in the table only inside other lines select nothing.
        {"EN", "AUTO_USE_OFF", "AUTO_USE_OFF"},
        {"AUTO_USE_OFF_FOR_HUB", "AUTO_USE_OFF", "AUTO_USE_OFF"},
        {"Auto-Use", "AUTO_USE_OFF", "AUTO_USE_OFF"},
        {"=", "EXIT_MENU_ITEM", "EXIT_MENU_ITEM"},
        {"\t", "EXIT_MENU_ITEM", "EXIT_MENU_ITEM"},
        {"EN-US\n", "EXIT_MENU_ITEM", "EXIT_MENU_ITEM"},
    };
    for (const auto& c : cases) {
        // A new Language per case sets the code before the lookup and restores the empty one when
        // the iteration ends, even if the check fails.
        Language language(wxString::FromUTF8(c.code));
        EXPECT_EQ(utf8(translateKey(wxString::FromUTF8(c.key))), c.expected) << c.code << " " << c.key;
    }
}

// One section of the table: its header line as the code, its keys in file order and their texts.
// The keys are kept as a list so that a duplicate or misplaced key shows in the comparison with
// kKeys, which the map alone would hide.
struct Section {
    std::string code;
    std::vector<std::string> keys;
    std::map<std::string, std::string> texts;
};

// An independent reading of the table, line by line, for the checks below.
std::vector<Section> parseTable(const std::string& table, std::vector<std::string>& problems)
{
    // The layout read here: a section is a header line followed by entry lines, and empty lines
    // end it.
    std::vector<Section> sections;
    // Starts true so the very first line is taken as a header, which also makes sure
    // sections.back() exists whenever an entry is added.
    bool startSection = true;
    size_t at = 0;
    while (at < table.size()) {
        size_t end = table.find('\n', at);
        // A missing final line feed is reported, but the last line is still read; at then moves
        // past the end and the loop stops.
        if (end == std::string::npos) {
            problems.push_back("last line has no line feed");
            end = table.size();
        }
        std::string line = table.substr(at, end - at);
        at = end + 1;
        // Several empty lines in a row only set the flag again; the caller checks for them
        // separately.
        if (line.empty()) {
            startSection = true;
            continue;
        }
        if (startSection) {
            // The header is taken as it stands, with no pattern of its own.
            sections.push_back(Section{line, {}, {}});
            startSection = false;
            continue;
        }
        // An entry is a key of upper-case letters, digits and underscores, one or more tabs,
        // optional spaces and then '='; everything after '=' is the text, leading spaces included,
        // so "EXIT_MENU_ITEM\t= Exit" gives the text " Exit".
        static const std::regex entry("([A-Z0-9_]+)\t+ *=(.*)");
        std::smatch m;
        if (!std::regex_match(line, m, entry)) {
            problems.push_back("not an entry: " + line);
            continue;
        }
        sections.back().keys.push_back(m[1]);
        // A repeated key overwrites its text here but appears twice in keys, where the comparison
        // with kKeys catches it.
        sections.back().texts[m[1]] = m[2];
    }
    return sections;
}

std::vector<std::string> placeholders(const std::string& text)
{
    // Matches printf conversions: flags, width, precision, a length modifier and the conversion
    // letter, %% included. "The log file %s cannot be opened (%s)" gives %s and %s.
    static const std::regex conversion("%[-+ #0]*[0-9]*(\\.[0-9]+)?(hh|h|ll|l|L|z|j|t)?[diouxXeEfFgGaAcspn%]");
    std::vector<std::string> found;
    // The matches keep their order in the text, so two texts with the same conversions in another
    // order compare unequal.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), conversion); it != std::sregex_iterator(); ++it)
        found.push_back(it->str());
    return found;
}

TEST(Translation, EveryLanguageHasTheKeysAndPlaceholdersOfEnglish)
{
    // GetResource returns a wxString; the checks below work on its UTF-8 bytes.
    const std::string table = utf8(GetResource("language.txt"));
    ASSERT_FALSE(table.empty());
    // These three bytes are the UTF-8 byte order mark; at the start they would become part of the
    // first header line.
    EXPECT_NE(table.compare(0, 3, "\xef\xbb\xbf"), 0) << "byte order mark";
    EXPECT_EQ(table.back(), '\n');
    // No two empty lines in a row anywhere, and none at the end.
    EXPECT_EQ(table.find("\n\n\n"), std::string::npos);
    EXPECT_NE(table.substr(table.size() - 2), "\n\n");

    std::vector<std::string> problems;
    std::vector<Section> sections = parseTable(table, problems);
    // gtest evaluates the streamed message only when the check fails, so front is called only on a
    // non-empty list.
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_EQ(sections.size(), std::size(kLanguages));
    const std::vector<std::string> allKeys(std::begin(kKeys), std::end(kKeys));
    // Guards the key list itself against a key dropped or added by mistake.
    ASSERT_EQ(allKeys.size(), 164u);

    const Section& english = sections[0];
    for (size_t s = 0; s < sections.size(); ++s) {
        const Section& section = sections[s];
        EXPECT_EQ(section.code, kLanguages[s]);
        std::vector<std::string> expected = allKeys;
        // ZH-CN is the one section without these two keys; the lookup test above expects the keys
        // themselves back for it.
        if (section.code == "ZH-CN")
            for (const char* missing : {"SERIAL_QUALIFY_IGNORE_DEVICE_QUESTION", "INSTALL_SERVICE_BUSY_USING_MSG"})
                expected.erase(std::find(expected.begin(), expected.end(), missing));
        // Compares order as well as membership, so a key moved within a section fails too.
        EXPECT_EQ(section.keys, expected) << section.code;
        for (const auto& [key, text] : section.texts) {
            // The program formats some of these texts with arguments: another set of
            // placeholders would read arguments that were never passed.
            EXPECT_EQ(placeholders(text), placeholders(english.texts.at(key))) << section.code << " " << key;
            // An entry with nothing after '=' is refused.
            EXPECT_FALSE(text.empty()) << section.code << " " << key;
            // No text may contain any language code, so a code appears in the table only on its
            // own header line.
            for (const char* code : kLanguages)
                EXPECT_EQ(text.find(code), std::string::npos) << section.code << " " << key;
        }
    }
}

TEST(EmbeddedResource, TheTableHoldsTheResourcesInLookupOrder)
{
    // The resources in table order; entry 1, language.txt, is read directly below.
    const char* const names[] = {
        "UserInterface.xrc", "language.txt", "license.txt", "usb.png", "usb_vert1.png", "usb_vert2.png",
        "usb_vert3.png", "bullet_red.png", "bullet_orange.png", "bullet_green.png", "lock_yellow.png", "star.png",
        "webcam.png", "iphone.png", "mass_storage.png", "printer.png", "bluetooth.png", "keyboard.png", "mouse.png",
        "connect.png", "audio.png", "monitor_link.png", "smartcard.png", "sign-error-icon.png",
        "sign-warning-icon.png", "sign-info-icon.png",
    };
    ASSERT_EQ(kEmbeddedResourceCount, std::size(names));
    for (unsigned i = 0; i < kEmbeddedResourceCount; ++i)
        EXPECT_STREQ(kEmbeddedResources[i].name, names[i]);

    // The table starts with the English header and its line feed, with nothing before them.
    EXPECT_TRUE(GetResource("language.txt").StartsWith("EN-US\n"));
    // The whole of the stored bytes is decoded: the looked-up text is exactly as long as a UTF-8
    // decoding of entry 1.
    EXPECT_EQ(GetResource("language.txt").length(), wxString::FromUTF8(
        reinterpret_cast<const char*>(kEmbeddedResources[1].bytes), kEmbeddedResources[1].size).length());
    // Names match exactly: another case, a trailing space or an empty name finds nothing and gives
    // an empty string.
    EXPECT_EQ(GetResource("Language.txt"), "");
    EXPECT_EQ(GetResource("language.txt "), "");
    EXPECT_EQ(GetResource(""), "");
}

} // namespace
