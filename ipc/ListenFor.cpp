/*
 * Wakes a waiting request thread. Each of complete, completeWith and cancel sets its flag under
 * the mutex and notifies. waitFor blocks until one flag is set or the timeout passes; with neither
 * set it returns failAnswer.
 */
#include "ipc/ListenFor.h"

ListenFor::ListenFor(uint32_t address, uint16_t connectionId, int kind)
    : address(address), connectionId(connectionId), kind(kind), useAnswer(false)
{
}

ListenFor::ListenFor(const wxString& key)
    : address(0), connectionId(0), key(key), kind(kUntilInUse), useAnswer(true)
{
}

void ListenFor::complete()
{
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    condition.notify_all();
}

void ListenFor::completeWith(const wxString& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    answer = text;
    done = true;
    condition.notify_all();
}

void ListenFor::cancel(const wxString& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    answer = text;
    cancelled = true;
    condition.notify_all();
}

wxString ListenFor::waitFor(const wxString& dispatcherAnswer, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Only a completion or a cancel signals; the event may also have come before this wait.
    condition.wait_for(lock, timeout, [this] { return done || cancelled; });
    // Checked before done, so a waiter that is both cancelled and done returns the stored answer,
    // not dispatcherAnswer.
    if (cancelled)
        return answer;
    if (done)
        return useAnswer ? answer : dispatcherAnswer;
    return failAnswer;
}
