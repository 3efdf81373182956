#pragma once

#include <memory>

#include <wx/object.h>
#include <wx/string.h>

class wxMutex;
class wxCondition;

// A worker thread waits for a password from the main thread. The pointed-to objects belong
// to the waiting thread, or are shared through keeper (below); a copy of the payload copies
// the pointers and keeper only. The handler writes
// *password, then sets *done under *mutex and signals *condition.
//
// keeper, when set, owns the pointed-to objects together with the waiter: every copy holds
// it, so they stay alive while any copy of the request (the queued event, the handler's own)
// exists, even after the waiter has given up.
class GetPasswordPayload : public wxObject {
public:
    GetPasswordPayload() = default;
    GetPasswordPayload(const wxString& prompt, wxMutex* mutex, wxCondition* condition, bool* done,
                       wxString* password, std::shared_ptr<const void> keeper = {})
        : prompt(prompt), mutex(mutex), condition(condition), done(done), password(password),
          keeper(std::move(keeper))
    {
    }

    wxString prompt;
    wxMutex* mutex = nullptr;
    wxCondition* condition = nullptr;
    bool* done = nullptr;
    wxString* password = nullptr;
    std::shared_ptr<const void> keeper;
};
