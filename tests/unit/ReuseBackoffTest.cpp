// The wait before auto-use takes a device again that was lost right after its bind: step by
// step, with the time handed in.

#include <gtest/gtest.h>

#include "app/use/ReuseBackoff.h"

namespace {

using namespace std::chrono_literals;
using Clock = ReuseBackoff::Clock;

constexpr uint64_t device(uint16_t connectionId, uint32_t address)
{
    return (uint64_t(connectionId) << 32) | address;
}

// One step of a device's life: bound at a time, or announced free at a time with the wait
// auto-use must keep and whether that announcement is the one that counted a loss.
struct Step {
    enum Kind { Bound, Free } kind;
    std::chrono::milliseconds at;
    std::chrono::seconds delay{0};
    bool lost = false;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

const Case kCases[] = {
    {"never bound here: at once", {{Step::Free, 0ms}, {Step::Free, 10ms}}},
    {"announced free again and again: one loss, the same wait",
     {{Step::Bound, 0ms},
      {Step::Free, 5ms, 1s, true},
      {Step::Free, 6ms, 1s},
      {Step::Free, 900ms, 1s},
      {Step::Free, 1100ms, 1s}}},
    {"a device that stayed bound starts again from nothing",
     {{Step::Bound, 0ms},
      {Step::Free, 5ms, 1s, true},
      {Step::Bound, 1s},
      {Step::Free, 1005ms, 2s, true},
      {Step::Bound, 3s},
      {Step::Free, 33s},
      {Step::Bound, 40s},
      {Step::Free, 40005ms, 1s, true}}},
    {"just short of settled is still a quick loss", {{Step::Bound, 0ms}, {Step::Free, 29999ms, 1s, true}}},
};

TEST(ReuseBackoff, WaitsGrowWithEveryQuickLossAndResetOnceSettled)
{
    const Clock::time_point start = Clock::now();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ReuseBackoff backoff;
        for (const Step& step : c.steps) {
            if (step.kind == Step::Bound) {
                backoff.bound(device(1, 7), start + step.at);
                continue;
            }
            const ReuseBackoff::Decision decision = backoff.beforeReuse(device(1, 7), start + step.at);
            EXPECT_EQ(decision.delay, step.delay) << "free at " << step.at.count() << " ms";
            EXPECT_EQ(decision.lost, step.lost) << "free at " << step.at.count() << " ms";
        }
    }
}

TEST(ReuseBackoff, EachQuickLossDoublesTheWaitUpToAMinute)
{
    const std::vector<std::chrono::seconds> expected{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    Clock::time_point now = Clock::now();
    ReuseBackoff backoff;
    for (std::chrono::seconds wait : expected) {
        backoff.bound(device(1, 7), now);
        const ReuseBackoff::Decision decision = backoff.beforeReuse(device(1, 7), now + 5ms);
        EXPECT_EQ(decision.delay, wait);
        EXPECT_TRUE(decision.lost);
        EXPECT_EQ(decision.held, 5ms);
        now += decision.delay;
    }
}

TEST(ReuseBackoff, DevicesAndConnectionsAreApart)
{
    const Clock::time_point start = Clock::now();
    ReuseBackoff backoff;
    for (uint64_t key : {device(1, 7), device(1, 8), device(2, 7), device(1, 0xFFFFFFFF)}) {
        backoff.bound(key, start);
        EXPECT_EQ(backoff.beforeReuse(key, start + 1ms).delay, ReuseBackoff::kFirst);
    }
    backoff.bound(device(1, 7), start + 2s);
    EXPECT_EQ(backoff.beforeReuse(device(1, 7), start + 2001ms).delay, 2s);
    EXPECT_EQ(backoff.beforeReuse(device(1, 8), start + 2001ms).delay, 1s);
    // The connection closed: its devices start afresh, the other connection's keep their wait.
    backoff.forgetConnection(1);
    EXPECT_EQ(backoff.size(), 1u);
    EXPECT_EQ(backoff.beforeReuse(device(1, 7), start + 3s).delay, 0s);
    EXPECT_EQ(backoff.beforeReuse(device(2, 7), start + 3s).delay, 1s);
}

} // namespace
