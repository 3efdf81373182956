/*
 * Tests of the event bus: handlers bound to one id run newest first and pass an event on only when
 * they call Skip, a binding goes away with its EventBindings object, events posted from several
 * threads keep each poster's order, a handler takes only a payload of the class it asks for, and
 * posters wait while the backlog is at its limit until dispatch drains it or they are told to give
 * up.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "app/EventBus.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/StringPayload.h"

namespace {

constexpr int kTestId = 1001;

struct Recorder {
    std::vector<std::string> calls;
    // When false, second ends the dispatch, so first, bound earlier and so run later, never runs.
    bool skip = true;
    void first(wxThreadEvent& e)
    {
        calls.push_back("first");
        e.Skip();
    }
    void second(wxThreadEvent& e)
    {
        calls.push_back("second");
        if (skip)
            e.Skip();
    }
};

TEST(EventBus, NewestBindingRunsFirstAndSkipPassesOn)
{
    Recorder r;
    EventBindings bindings;
    bindings.bind(kTestId, &Recorder::first, &r);
    bindings.bind(kTestId, &Recorder::second, &r);
    postEvent(kTestId);
    dispatchPending();
    // second was bound last, so it runs first, and its Skip passes the event on to first.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"second", "first"}));
}

TEST(EventBus, AHandlerThatDoesNotSkipEndsTheDispatch)
{
    Recorder r;
    r.skip = false;
    EventBindings bindings;
    bindings.bind(kTestId, &Recorder::first, &r);
    bindings.bind(kTestId, &Recorder::second, &r);
    postEvent(kTestId);
    dispatchPending();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"second"}));
}

TEST(EventBus, UnbindAllRemovesEveryBinding)
{
    Recorder r;
    {
        EventBindings bindings;
        bindings.bind(kTestId, &Recorder::first, &r);
    }
    postEvent(kTestId);
    dispatchPending();
    EXPECT_TRUE(r.calls.empty());
}

struct Sequence {
    // One list per poster thread: each thread puts its index 0..3 in connectionId, and at() throws
    // on any other.
    std::vector<std::vector<uint32_t>> seen{4};
    void take(wxThreadEvent& e)
    {
        QualifiedAddressPayload p;
        ASSERT_TRUE(takePayload(e, p));
        seen.at(p.connectionId).push_back(p.address);
    }
};

TEST(EventBus, EventsFromManyThreadsArriveInOrderPerPoster)
{
    Sequence s;
    EventBindings bindings;
    bindings.bind(kTestId, &Sequence::take, &s);
    std::vector<std::thread> posters;
    for (uint16_t t = 0; t < 4; ++t)
        posters.emplace_back([t] {
            for (uint32_t i = 0; i < 500; ++i)
                postEvent(kTestId, QualifiedAddressPayload(i, t));
        });
    for (auto& p : posters)
        p.join();
    dispatchPending();
    // Only each poster's own order is checked, 0 to 499; how threads interleave is not.
    for (const auto& perThread : s.seen) {
        ASSERT_EQ(perThread.size(), 500u);
        for (uint32_t i = 0; i < 500; ++i)
            EXPECT_EQ(perThread[i], i);
    }
}

struct Typed {
    int accepted = 0;
    int dropped = 0;
    void take(wxThreadEvent& e)
    {
        QualifiedAddressPayload p;
        (takePayload(e, p) ? accepted : dropped)++;
    }
};

TEST(EventBus, APayloadOfTheWrongClassOrNoneIsDropped)
{
    Typed t;
    EventBindings bindings;
    bindings.bind(kTestId, &Typed::take, &t);
    // Three of these four posts carry no QualifiedAddressPayload (another class, none, a string
    // event), so only the last is accepted.
    postEvent(kTestId, StringPayload("not an address"));
    postEvent(kTestId);
    postStringEvent(kTestId, "text");
    postEvent(kTestId, QualifiedAddressPayload(5, 1));
    dispatchPending();
    EXPECT_EQ(t.accepted, 1);
    EXPECT_EQ(t.dropped, 3);
}

} // namespace

TEST(EventBus, PostersOnBehalfOfPeersWaitWhileTooManyEventsWait)
{
    // Drains what earlier tests left, so the backlog holds only this test's events and can end at
    // 0.
    dispatchPending();
    auto fill = [] {
        while (eventBacklog() < kEventBacklogLimit)
            postEvent(kTestId);
    };
    fill();
    std::atomic<bool> giveUp{false};
    std::atomic<bool> passed{false};
    std::thread waiter([&] {
        waitForEventRoom(giveUp);
        passed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(passed.load());
    // Handled events are gone, and the waiter goes on.
    dispatchPending();
    waiter.join();
    EXPECT_TRUE(passed.load());
    EXPECT_EQ(eventBacklog(), 0u);

    // A poster that is stopping does not wait for the main thread.
    fill();
    passed = false;
    std::thread stopping([&] {
        waitForEventRoom(giveUp);
        passed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(passed.load());
    // giveUp is set before the wake, so the woken waiter returns though the backlog is still full.
    giveUp = true;
    wakeEventRoomWaiters();
    stopping.join();
    EXPECT_TRUE(passed.load());
    // Drains the second fill so later tests start with an empty backlog.
    dispatchPending();
}
