// The application object itself: what making one takes from the process.

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <wx/app.h>

#include "app/LocalApplication.h"

namespace {

size_t openDescriptorCount()
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Tests make an application object per test and the control fuzz target one per input: after
// the first, making another must not take descriptors that outlive it.
TEST(LocalApplication, AnotherApplicationObjectLeavesNoDescriptorBehind)
{
    auto first = std::make_unique<LocalApplication>(static_cast<wxAppConsole*>(wxTheApp));
    const size_t before = openDescriptorCount();
    for (int i = 0; i < 3; ++i)
        LocalApplication another(static_cast<wxAppConsole*>(wxTheApp));
    EXPECT_EQ(openDescriptorCount(), before);
}

} // namespace
