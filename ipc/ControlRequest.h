#pragma once

// One control request text taken apart the way every command reads it: the text as
// received, the trimmed text, its comma-separated fields, the upper-case keyword and the
// arguments. Pure; any thread. The readers of numbers and blanks it shares with the rest of
// the program are in app/TextReaders.h.

#include <vector>

#include <wx/string.h>

class ControlRequest {
public:
    explicit ControlRequest(const wxString& received);

    // The text of a request as a channel received it: it ends at the first zero byte, and
    // bytes that are not well-formed UTF-8 give the empty request.
    static wxString decode(const char* bytes, size_t length);

    const wxString& received() const { return receivedText; }
    // Without blanks, tabs and line ends at either end.
    const wxString& trimmed() const { return trimmedText; }
    // The trimmed text cut at every comma; empty fields after the last non-empty one are
    // dropped, a text of only commas gives one empty field, an empty text none.
    const std::vector<wxString>& fields() const { return fieldList; }
    // The first field trimmed and in upper case, so keywords match whatever case was typed.
    const wxString& keyword() const { return keywordText; }
    // Arguments 1 to 3: fields 2 to 4 exactly as they are; a missing one is empty.
    wxString a1() const { return field(1); }
    wxString a2() const { return field(2); }
    wxString a3() const { return field(3); }
    // Everything after the first (second) comma of the trimmed text, commas included; empty
    // when there are fewer commas. For values that may themselves hold commas.
    wxString afterFirstComma() const;
    wxString afterSecondComma() const;

    // A text cut at every comma the way a request is: empty fields between commas stay, empty
    // fields after the last non-empty one are dropped, a text of only commas gives one empty
    // field, an empty text none.
    static std::vector<wxString> splitAtCommas(const wxString& text);
    // "TRUE" and "1" are true, any other text false.
    static bool truthOf(const wxString& text);

private:
    wxString field(size_t index) const;

    wxString receivedText;
    wxString trimmedText;
    std::vector<wxString> fieldList;
    wxString keywordText;
};
