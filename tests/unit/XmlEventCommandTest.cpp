// The control command "EVT": which event it queues, with which payload, and what it answers.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "app/EventBus.h"
#include "app/payloads/HostPortPayload.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/StringPayload.h"
#include "app/payloads/ToggleAutoUsePayload.h"
#include "ipc/XmlEventCommand.h"

namespace {

// Every thread event queued on the application, whatever its id.
struct AllEvents {
    std::vector<std::unique_ptr<wxThreadEvent>> seen;
    // Binding on the application catches every wxEVT_THREAD event whatever its id; the destructor
    // unbinds, so each loop iteration starts with a fresh recorder.
    AllEvents() { wxTheApp->Bind(wxEVT_THREAD, &AllEvents::take, this); }
    ~AllEvents() { wxTheApp->Unbind(wxEVT_THREAD, &AllEvents::take, this); }
    // The event passed in lives only for the dispatch, so a clone is kept.
    void take(wxThreadEvent& event) { seen.emplace_back(static_cast<wxThreadEvent*>(event.Clone())); }
};

enum class Carries { Nothing, Address, Text, Toggle, HostPort };

struct EvtCase {
    const char* xml;
    const char* answer;
    int id;               // -1000: nothing queued
    Carries payload;
    std::string expected; // the payload's fields, written as the check below prints them
};

// Renders the payload of the expected kind as text, or "wrong" when the event lacks one; for
// Nothing it reports "payload!" if a string or address payload came along.
std::string describe(const wxThreadEvent& event, Carries kind)
{
    switch (kind) {
    case Carries::Nothing:
        return hasPayload<StringPayload>(event) || hasPayload<QualifiedAddressPayload>(event) ? "payload!" : "";
    case Carries::Address: {
        QualifiedAddressPayload p;
        return takePayload(event, p) ? std::to_string(p.address) + "/" + std::to_string(p.connectionId) : "wrong";
    }
    case Carries::Text: {
        StringPayload p;
        return takePayload(event, p) ? "[" + std::string(p.string.utf8_str().data()) + "]" : "wrong";
    }
    case Carries::Toggle: {
        ToggleAutoUsePayload p;
        return takePayload(event, p) ? std::string(p.serverName.utf8_str().data()) + "/" + std::to_string(p.state)
                                     : "wrong";
    }
    case Carries::HostPort: {
        HostPortPayload p;
        return takePayload(event, p) ? std::string(p.host.utf8_str().data()) + ":" + std::to_string(p.port) : "wrong";
    }
    }
    // Reached only for a value outside the enumeration.
    return "";
}

constexpr int kNone = -1000;
const char* const kFailed = "ERROR:XML load failed";
const char* const kRefused = "ERROR: event id not allowed";

TEST(XmlEventCommand, PostsTheEventTheElementDescribes)
{
    // The element's name picks the payload type, matched case-sensitively; an unknown name still
    // queues the event with its id, carrying no string or address payload. Numbers are read
    // leniently and wrap: eventId 4294967339 gives 43, address -1 gives 4294967295, connectionId
    // 70000 gives 4464 and state 300 gives 44. A missing or unreadable number gives 0, entities
    // are decoded, and only the first root element counts, with its children ignored. A document
    // with no element, or one left unclosed, fails to load and queues nothing.
    const EvtCase cases[] = {
        {"<StringPayload eventId=\"43\" string=\"\"/>", "OK", 43, Carries::Text, "[]"},
        {"<QualifiedAddressPayload eventId=\"58\" address=\"5\" connectionId=\"1\"/>", "OK", 58, Carries::Address, "5/1"},
        {"<QualifiedAddressPayload eventId=\"58abc\" address=\"-1\"/>", "OK", 58, Carries::Address, "4294967295/0"},
        {"<QualifiedAddressPayload eventId=\" +16\" connectionId=\"70000\"/>", "OK", 16, Carries::Address, "0/4464"},
        {"<QualifiedAddressPayload address=\"5\"/>", "OK", 0, Carries::Address, "5/0"},
        {"<Whatever eventId=\"88\" string=\"x\"/>", "OK", 88, Carries::Nothing, ""},
        {"<stringpayload eventId=\"87\" string=\"x\"/>", "OK", 87, Carries::Nothing, ""},
        {"<ToggleFarreachPayload eventId=\"95\" on=\"true\" serverSerial=\"S\"/>", "OK", 95, Carries::Nothing, ""},
        {"<ToggleAutoUsePayload eventId=\"50\" serverName=\"hub &amp; co\" state=\"300\"/>", "OK", 50, Carries::Toggle,
         "hub & co/44"},
        {"<HostPortPayload eventId=\"21\" host=\"h\" port=\"x\"/>", "OK", 21, Carries::HostPort, "h:0"},
        {"<?xml version=\"1.0\"?><!-- a note --><StringPayload eventId=\"87\" string=\"a\"/>", "OK", 87, Carries::Text,
         "[a]"},
        {"<StringPayload eventId=\"87\" string=\"a\"><QualifiedAddressPayload eventId=\"58\"/></StringPayload>", "OK", 87,
         Carries::Text, "[a]"},
        {"<StringPayload eventId=\"87\" string=\"first\"/><StringPayload eventId=\"77\" string=\"second\"/>", "OK", 87,
         Carries::Text, "[first]"},
        {"<StringPayload eventId=\"4294967339\" string=\"low bits\"/>", "OK", 43, Carries::Text, "[low bits]"},

        {"<a", kFailed, kNone, Carries::Nothing, ""},
        {"", kFailed, kNone, Carries::Nothing, ""},
        {"<StringPayload eventId=\"43\" string=\"\">", kFailed, kNone, Carries::Nothing, ""},
        {"<!-- only a comment -->", kFailed, kNone, Carries::Nothing, ""},
        {"<?xml version=\"1.0\"?>", kFailed, kNone, Carries::Nothing, ""},
        {"just text", kFailed, kNone, Carries::Nothing, ""},
    };
    for (const auto& c : cases) {
        AllEvents events;
        EXPECT_EQ(postXmlEvent(wxString::FromUTF8(c.xml)), c.answer) << c.xml;
        // Posting only queues the event; the recorder sees it once the queue is dispatched.
        dispatchPending();
        if (c.id == kNone) {
            EXPECT_TRUE(events.seen.empty()) << c.xml;
            continue;
        }
        ASSERT_EQ(events.seen.size(), 1u) << c.xml;
        EXPECT_EQ(events.seen[0]->GetId(), c.id) << c.xml;
        EXPECT_EQ(describe(*events.seen[0], c.payload), c.expected) << c.xml;
        // Nothing rides in the event's own string or extra long; the payload carries all data.
        EXPECT_EQ(events.seen[0]->GetString(), "") << c.xml;
        EXPECT_EQ(events.seen[0]->GetExtraLong(), 0) << c.xml;
    }
}

TEST(XmlEventCommand, RefusesTheIdsOnlyTheClientItselfPosts)
{
    for (int id : {12, 13, 14, 15, 31, 32, 33, 34, 35, 83, 91, 92}) {
        AllEvents events;
        // Each refused id is tried on a known element and, below, on an unknown one whose eventId
        // has a leading zero and trailing letters, which still reads as the same id and is
        // refused.
        const std::string xml = "<QualifiedAddressPayload eventId=\"" + std::to_string(id) + "\" address=\"1\"/>";
        EXPECT_EQ(postXmlEvent(xml), kRefused) << id;
        EXPECT_EQ(postXmlEvent("<Other eventId=\"0" + std::to_string(id) + "xyz\"/>"), kRefused) << id;
        dispatchPending();
        EXPECT_TRUE(events.seen.empty()) << id;
    }
    // Their neighbours pass.
    for (int id : {11, 16, 30, 36, 84, 90, 93}) {
        AllEvents events;
        // The neighbours of each refused range show that the refusal covers exactly those ids.
        EXPECT_EQ(postXmlEvent("<Other eventId=\"" + std::to_string(id) + "\"/>"), "OK") << id;
        dispatchPending();
        EXPECT_EQ(events.seen.size(), 1u) << id;
    }
}

// Builds depth opening elements followed by as many closing ones, a well-formed document nested
// depth levels deep.
std::string nested(int depth)
{
    std::string xml;
    for (int i = 0; i < depth; ++i)
        xml += "<StringPayload eventId=\"87\">";
    for (int i = 0; i < depth; ++i)
        xml += "</StringPayload>";
    return xml;
}

TEST(XmlEventCommand, HostileDocumentsAreAnsweredWithoutHarm)
{
    // Deep nesting, character references far past any code point, a 1 MiB attribute, a
    // 100000-digit id and an embedded zero byte.
    const std::string cases[] = {
        nested(50000),
        "<StringPayload eventId=\"87\" string=\"&#99999999999999999999999999;&#xFFFFFFFFFFFFFFFFFFFF;\"/>",
        "<StringPayload eventId=\"87\" string=\"" + std::string(1 << 20, 'y') + "\"/>",
        "<StringPayload eventId=\"" + std::string(100000, '9') + "\"/>",
        std::string("<StringPayload eventId=\"87\" string=\"a\0b\"/>", 40),
    };
    for (const auto& xml : cases) {
        AllEvents events;
        // Passing the size keeps the embedded zero byte in the string handed to the parser.
        wxString answer = postXmlEvent(wxString::FromUTF8(xml.data(), xml.size()));
        dispatchPending();
        // Any of the three answers is accepted; what counts is that the command returns and queues
        // an event exactly when it answers OK.
        EXPECT_TRUE(answer == "OK" || answer == kFailed || answer == kRefused) << answer;
        EXPECT_EQ(events.seen.size(), answer == "OK" ? 1u : 0u);
    }
}

} // namespace
