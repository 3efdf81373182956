#pragma once

#include <cctype>
#include <string>

#include <gtest/gtest.h>
#include <wx/app.h>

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
