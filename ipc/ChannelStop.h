#pragma once

// What the control channels share: the stop, one event that stop raises once and that every
// channel thread waits on beside what it waits for, so no thread sleeps through the stop; and
// the hand-over of a request to whoever answers it.
//
// Threads: open and raise on the main thread (start and stop); the waits on any channel
// thread, several at once. The descriptor is made before any channel thread starts and
// closed only after all have ended.

#include <chrono>
#include <functional>
#include <string>

#include <wx/string.h>

#include "app/UniqueFd.h"

// Takes a decoded request, returns its answer as UTF-8; called on the channel threads, several
// at once (IPCServer::processRequest).
using RequestAnswerer = std::function<std::string(const wxString& request)>;

class ChannelStop {
public:
    enum class Wait { kReady, kStop, kTimeout };

    // False, with the error logged, when the event cannot be made.
    bool open();
    void raise();
    // Until fd is readable, the stop is raised or timeoutMs (-1: no limit) has passed.
    Wait waitReadable(int fd, int timeoutMs) const;
    // Until the stop is raised or timeoutMs has passed.
    void pause(int timeoutMs) const;

private:
    UniqueFd event;
};

// What is left of the time until deadline, for poll: 0 once it has passed.
int millisecondsLeft(std::chrono::steady_clock::time_point deadline);
