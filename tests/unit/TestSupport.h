#pragma once

#include <cctype>
#include <string>

#include <gtest/gtest.h>
#include <wx/app.h>

// How long a test waits for something that must happen: generous, because the tests run on
// machines busy with other builds, and free when the machine is quick, since every wait ends
// as soon as its condition holds. A wait meant to show that something does not happen passes
// its own short time instead.
constexpr int kPatienceMs = 60000;

// Runs the handlers of every event queued on the application object so far, including the
// events those handlers queue, until the queue is empty.
inline void dispatchPending()
{
    for (int round = 0; round < 1000 && wxTheApp->HasPendingEvents(); ++round)
        wxTheApp->ProcessPendingEvents();
}

// Names each case of a parameterised test after its parameter's name field, in the characters
// GoogleTest accepts in a test name.
struct NameOfCase {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const
    {
        std::string name;
        for (char ch : std::string(info.param.name))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    }
};
