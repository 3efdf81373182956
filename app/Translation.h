#pragma once

// Translated user texts from the embedded language table ("language.txt").

#include <wx/string.h>

// The key's text in the current language, with every backslash-n turned into a line break;
// the key itself when the current language has no entry for it. Any thread.
wxString translateKey(const wxString& key);

// Chooses the language once, during start-up, before any worker thread runs.
void setCurrentLanguage(const wxString& code);
wxString currentLanguage();
