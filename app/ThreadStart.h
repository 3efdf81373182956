#pragma once

// Starting a thread without risking the process: the standard library reports a thread the
// system would not make (too many threads, no memory for its stack) by throwing, and an
// exception that nobody catches ends the process. The caller decides what to do instead.
//
// Any thread.

#include <exception>
#include <thread>
#include <utility>

#include <wx/string.h>

// Starts the thread into slot, which must hold none; false when it could not be made, with
// the reason in why.
template <class... Args>
bool startThread(std::thread& slot, wxString& why, Args&&... args)
{
    try {
        slot = std::thread(std::forward<Args>(args)...);
        return true;
    } catch (const std::exception& error) {
        why = wxString::FromUTF8(error.what());
        return false;
    }
}
