#pragma once

#include <wx/object.h>
#include <wx/string.h>

class wxMutex;
class wxCondition;

// A worker thread waits for a password from the main thread. The pointed-to objects belong
// to the waiting thread; a copy of the payload copies the pointers only. The handler writes
// *password, then sets *done under *mutex and signals *condition.
class GetPasswordPayload : public wxObject {
public:
    GetPasswordPayload() = default;
    GetPasswordPayload(const wxString& prompt, wxMutex* mutex, wxCondition* condition, bool* done,
                       wxString* password)
        : prompt(prompt), mutex(mutex), condition(condition), done(done), password(password)
    {
    }

    wxString prompt;
    wxMutex* mutex = nullptr;
    wxCondition* condition = nullptr;
    bool* done = nullptr;
    wxString* password = nullptr;
};
