// The router against the rules of the library's own dispatch, which it replaces: a reference
// walk over every binding (newest first, each addressed receiver passing on what is not its
// own) must act exactly as the router does, for random mixes of receivers and events.

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "app/EventBus.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/StringPayload.h"

namespace {

constexpr int kByConnection = 1101;
constexpr int kByServer = 1102;

// One receiver as a connection's or a protocol handler's: it acts on its own events (-1 in
// the extra long is everybody's), passes on the others, and after acting passes on or ends
// the dispatch as told. An unaddressed receiver (connection 0) acts on everything.
struct Receiver {
    int number = 0;
    long connection = 0;
    bool passesOn = true;
    std::vector<int>* acted = nullptr;
    int* calls = nullptr;

    bool mine(const wxThreadEvent& event) const
    {
        return connection == 0 || event.GetExtraLong() == -1 || event.GetExtraLong() == connection;
    }
    void take(wxThreadEvent& event)
    {
        ++*calls;
        if (!mine(event))
            return event.Skip();
        acted->push_back(number);
        if (passesOn)
            event.Skip();
    }
};

// What the library's walk over every binding would have acted on: newest first, until an
// acting receiver ends the dispatch.
std::vector<int> referenceWalk(const std::vector<std::unique_ptr<Receiver>>& receivers, long target)
{
    std::vector<int> acted;
    for (auto r = receivers.rbegin(); r != receivers.rend(); ++r) {
        const Receiver& receiver = **r;
        if (receiver.connection != 0 && target != -1 && target != receiver.connection)
            continue;
        acted.push_back(receiver.number);
        if (!receiver.passesOn)
            break;
    }
    return acted;
}

TEST(EventRouter, ActsAsTheWalkOverEveryBindingForRandomReceiversAndEvents)
{
    std::mt19937 random(20);
    for (int round = 0; round < 40; ++round) {
        std::vector<int> acted;
        int calls = 0;
        std::vector<std::unique_ptr<Receiver>> receivers;
        EventBindings bindings;
        const int count = 1 + static_cast<int>(random() % 30);
        for (int i = 0; i < count; ++i) {
            auto receiver = std::make_unique<Receiver>();
            receiver->number = i;
            receiver->connection = random() % 3 == 0 ? 0 : 1 + static_cast<long>(random() % 6);
            receiver->passesOn = random() % 4 != 0;
            receiver->acted = &acted;
            receiver->calls = &calls;
            if (receiver->connection == 0)
                bindings.bind(kByConnection, &Receiver::take, receiver.get());
            else
                bindings.bindAddressed(kByConnection, &Receiver::take, receiver.get(), &connectionInExtraLong,
                                       EventAddress::connection(static_cast<uint32_t>(receiver->connection)));
            receivers.push_back(std::move(receiver));
        }
        for (long target : {-1L, 0L, 1L, 2L, 3L, 4L, 5L, 6L, 7L, 70000L}) {
            acted.clear();
            postExtraLongEvent(kByConnection, target);
            dispatchPending();
            EXPECT_EQ(acted, referenceWalk(receivers, target)) << "round " << round << ", connection " << target;
        }
    }
}

TEST(EventRouter, AnEventForOneConnectionCallsOnlyThatConnectionsReceiverAndTheUnaddressedOnes)
{
    std::vector<int> acted;
    int calls = 0;
    std::vector<std::unique_ptr<Receiver>> receivers;
    EventBindings bindings;
    for (int i = 0; i < 1000; ++i) {
        receivers.push_back(std::make_unique<Receiver>(Receiver{i, i + 1, true, &acted, &calls}));
        bindings.bindAddressed(kByConnection, &Receiver::take, receivers.back().get(), &connectionInExtraLong,
                               EventAddress::connection(static_cast<uint32_t>(i + 1)));
    }
    Receiver observer{1000, 0, true, &acted, &calls};
    bindings.bind(kByConnection, &Receiver::take, &observer);

    postExtraLongEvent(kByConnection, 500);
    dispatchPending();
    EXPECT_EQ(acted, (std::vector<int>{1000, 499}));
    EXPECT_EQ(calls, 2);

    // Every connection: all of them, newest first.
    acted.clear();
    postExtraLongEvent(kByConnection, -1);
    dispatchPending();
    ASSERT_EQ(acted.size(), 1001u);
    EXPECT_EQ(acted.front(), 1000);
    EXPECT_EQ(acted.back(), 0);
}

struct Serial {
    wxString mine;
    std::vector<wxString>* acted;
    void take(wxThreadEvent& event)
    {
        StringPayload request;
        if (!takePayload(event, request) || request.string != mine)
            return event.Skip();
        acted->push_back(mine);
        event.Skip();
    }
};

TEST(EventRouter, ServerAddressesCompareSerialsExactlyAndAPayloadOfAnotherClassReachesEveryone)
{
    std::vector<wxString> acted;
    Serial upper{"HUB-1", &acted}, lower{"hub-1", &acted}, again{"HUB-1", &acted}, other{"Zürich", &acted};
    EventBindings bindings;
    for (Serial* s : {&upper, &lower, &again, &other})
        bindings.bindAddressed(kByServer, &Serial::take, s, &serverInPayload<StringPayload, &StringPayload::string>,
                               EventAddress::server(s->mine));

    postEvent(kByServer, StringPayload("HUB-1"));
    dispatchPending();
    EXPECT_EQ(acted, (std::vector<wxString>{"HUB-1", "HUB-1"}));

    acted.clear();
    postEvent(kByServer, StringPayload("Zürich"));
    dispatchPending();
    EXPECT_EQ(acted, (std::vector<wxString>{"Zürich"}));

    // No address to read: each receiver looks itself, and none acts.
    acted.clear();
    int looked = 0;
    struct Counter {
        int* looked;
        void take(wxThreadEvent& event)
        {
            ++*looked;
            event.Skip();
        }
    } counter{&looked};
    bindings.bind(kByServer, &Counter::take, &counter);
    postEvent(kByServer, QualifiedAddressPayload(1, 1));
    dispatchPending();
    EXPECT_TRUE(acted.empty());
    EXPECT_EQ(looked, 1);
}

// Bindings made or removed by a handler while an event is dispatched, as a connection's close
// removes its protocol handler's and a hello's creation adds them.
struct Changer {
    EventBindings* own = nullptr;
    std::vector<std::string>* calls = nullptr;
    std::string name;
    std::function<void()> onCall;
    void take(wxThreadEvent& event)
    {
        calls->push_back(name);
        if (onCall)
            onCall();
        event.Skip();
    }
};

TEST(EventRouter, ABindingMadeDuringADispatchMissesThatEventAndOneRemovedIsNotCalledAgain)
{
    std::vector<std::string> calls;
    auto oldest = std::make_unique<EventBindings>();
    auto middle = std::make_unique<EventBindings>();
    EventBindings newest;
    EventBindings added;
    Changer a{oldest.get(), &calls, "oldest", {}};
    Changer b{middle.get(), &calls, "middle", {}};
    Changer late{&added, &calls, "late", {}};
    Changer c{&newest, &calls, "newest", {}};
    oldest->bindAddressed(kByConnection, &Changer::take, &a, &connectionInExtraLong, EventAddress::connection(4));
    middle->bindAddressed(kByConnection, &Changer::take, &b, &connectionInExtraLong, EventAddress::connection(4));
    c.onCall = [&] {
        middle.reset();
        added.bindAddressed(kByConnection, &Changer::take, &late, &connectionInExtraLong, EventAddress::connection(4));
    };
    newest.bind(kByConnection, &Changer::take, &c);

    postExtraLongEvent(kByConnection, 4);
    dispatchPending();
    EXPECT_EQ(calls, (std::vector<std::string>{"newest", "oldest"}));

    calls.clear();
    c.onCall = {};
    postExtraLongEvent(kByConnection, 4);
    dispatchPending();
    EXPECT_EQ(calls, (std::vector<std::string>{"late", "newest", "oldest"}));

    // A handler that removes its own binding finishes its call; the older ones still follow.
    calls.clear();
    c.onCall = [&] { newest.unbindAll(); };
    postExtraLongEvent(kByConnection, 4);
    dispatchPending();
    EXPECT_EQ(calls, (std::vector<std::string>{"late", "newest", "oldest"}));
    EXPECT_EQ(EventRouter::instance().bindingCount(kByConnection), 2u);
}

} // namespace
