/*
 * Looks up a key in the embedded table. Each section starts with a line holding the language code
 * and ends at the first empty line. An entry is a line that begins with the key and a tab, and its
 * text follows the first '=' after that. With no code set, the section starts at the start of the
 * table.
 */
#include "app/Translation.h"

#include "app/EmbeddedResource.h"

namespace {

const wxString& languageTable()
{
    // Built on first use; every later call returns the same text.
    static const wxString table = GetResource("language.txt");
    return table;
}

wxString& languageCode()
{
    static wxString code;
    return code;
}

// Start of the section whose header line is exactly code, or npos. Only a whole line counts,
// so a code that occurs inside some translation never selects text from another language.
size_t findSection(const wxString& table, const wxString& code)
{
    if (code.empty())
        return 0;
    size_t from = 0;
    while (true) {
        size_t at = table.find(code, from);
        if (at == wxString::npos)
            return wxString::npos;
        bool lineStart = at == 0 || table[at - 1] == '\n';
        size_t end = at + code.length();
        bool lineEnd = end == table.length() || table[end] == '\n';
        if (lineStart && lineEnd)
            return at;
        from = at + 1;
    }
}

} // namespace

void setCurrentLanguage(const wxString& code)
{
    languageCode() = code;
}

wxString currentLanguage()
{
    return languageCode();
}

wxString translateKey(const wxString& key)
{
    const wxString& table = languageTable();
    size_t sectionStart = findSection(table, languageCode());
    if (sectionStart == wxString::npos)
        return key;
    size_t sectionEnd = table.find("\n\n", sectionStart);
    if (sectionEnd == wxString::npos)
        sectionEnd = table.length();

    size_t entry = table.find("\n" + key + "\t", sectionStart);
    // A match beyond the first empty line belongs to a later section and is refused.
    if (entry == wxString::npos || entry >= sectionEnd)
        return key;
    size_t lineEnd = table.find('\n', entry + 1);
    // An entry on a last line without a line break is not read, and the key comes back.
    if (lineEnd == wxString::npos)
        return key;
    size_t equals = table.find('=', entry + 1 + key.length());
    if (equals == wxString::npos || equals > lineEnd)
        return key;
    wxString text = table.substr(equals + 1, lineEnd - equals - 1);
    text.Replace("\\n", "\n");
    return text;
}
