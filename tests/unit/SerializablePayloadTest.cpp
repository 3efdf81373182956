// The XML form of the serialisable payloads: what the writer produces byte for byte, how the
// reader turns attribute texts into fields, and that bad documents change nothing.

#include <clocale>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/HostPortPayload.h"
#include "app/payloads/IgnoreDevicePayload.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "app/payloads/RenameServerPayload.h"
#include "app/payloads/ReversePayload.h"
#include "app/payloads/SetDeviceNicknamePayload.h"
#include "app/payloads/StringPayload.h"
#include "app/payloads/ToggleAutoUsePayload.h"
#include "app/payloads/ToggleFarreachPayload.h"

namespace {

std::string utf8(const wxString& text)
{
    return std::string(text.utf8_str().data());
}

// Runs a block under the C locale, where only ASCII survives the locale's own conversion.
struct CLocale {
    std::string saved;
    CLocale() : saved(std::setlocale(LC_ALL, nullptr)) { std::setlocale(LC_ALL, "C"); }
    ~CLocale() { std::setlocale(LC_ALL, saved.c_str()); }
};

struct WriteCase {
    const char* name;
    std::function<wxString()> write;
    const char* expected;
};

TEST(SerializablePayload, WritesOneElementPerClassExactly)
{
    const WriteCase cases[] = {
        {"worked example",
         [] { return SetDeviceNicknamePayload(1025, 3, 1234, 5678, "ABC123", "Lab <2> & co").serialize(25); },
         "<SetDeviceNicknamePayload eventId=\"25\" address=\"1025\" connectionId=\"3\" idVendor=\"1234\" "
         "idProduct=\"5678\" deviceSerial=\"ABC123\" nickname=\"Lab &lt;2&gt; &amp; co\"/>\n"},
        {"default address", [] { return QualifiedAddressPayload().serialize(16); },
         "<QualifiedAddressPayload eventId=\"16\" address=\"0\" connectionId=\"0\"/>\n"},
        {"largest numbers", [] { return QualifiedAddressPayload(4294967295u, 65535).serialize(58); },
         "<QualifiedAddressPayload eventId=\"58\" address=\"4294967295\" connectionId=\"65535\"/>\n"},
        {"negative event id", [] { return StringPayload("x").serialize(-5); },
         "<StringPayload eventId=\"-5\" string=\"x\"/>\n"},
        {"empty text still written", [] { return IgnoreDevicePayload(0x46d, 0xc52b, 2, "", true).serialize(73); },
         "<IgnoreDevicePayload eventId=\"73\" idVendor=\"1133\" idProduct=\"50475\" connectionId=\"2\" "
         "deviceSerial=\"\" qualifyBySerial=\"true\"/>\n"},
        {"product before vendor, state 200",
         [] { return ToggleAutoUsePayload("S1", "hub", "eth0", 2, 1, 7, 65535, 200).serialize(50); },
         "<ToggleAutoUsePayload eventId=\"50\" serverSerial=\"S1\" serverName=\"hub\" serverInterfaceName=\"eth0\" "
         "idProduct=\"2\" idVendor=\"1\" address=\"7\" connectionId=\"65535\" state=\"200\"/>\n"},
        {"serial before on", [] { return ToggleFarreachPayload(true, "S1").serialize(95); },
         "<ToggleFarreachPayload eventId=\"95\" serverSerial=\"S1\" on=\"true\"/>\n"},
        {"quotes and apostrophes escaped", [] { return RenameServerPayload("a\"b'c", "x&y>").serialize(18); },
         "<RenameServerPayload eventId=\"18\" serverSerial=\"a&quot;b&apos;c\" serverName=\"x&amp;y&gt;\"/>\n"},
        {"signed port", [] { return HostPortPayload("h.local", -1).serialize(21); },
         "<HostPortPayload eventId=\"21\" host=\"h.local\" port=\"-1\"/>\n"},
        {"unsigned client port", [] { return ReversePayload("S", "10.0.0.2", 4294967295u).serialize(75); },
         "<ReversePayload eventId=\"75\" serverSerial=\"S\" clientHost=\"10.0.0.2\" clientPort=\"4294967295\"/>\n"},
        {"address, connection and text", [] { return AddressConnIdStringPayload(9, 4, "pw").serialize(81); },
         "<AddressConnIdStringPayload eventId=\"81\" address=\"9\" connectionId=\"4\" string=\"pw\"/>\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8(c.write()), c.expected) << c.name;
}

TEST(SerializablePayload, WritesNonAsciiTextEvenUnderTheCLocale)
{
    CLocale c;
    const wxString name = wxString::FromUTF8("Z\xc3\xbcrich \xe2\x98\x83 \xe4\xb8\xad");
    wxString xml = StringPayload(name).serialize(87);
    EXPECT_EQ(xml, "<StringPayload eventId=\"87\" string=\"" + name + "\"/>\n");
    StringPayload back;
    ASSERT_TRUE(back.deserialize(xml));
    EXPECT_EQ(back.string, name);
}

template <class T>
T readOk(const std::string& xml)
{
    T payload;
    EXPECT_TRUE(payload.deserialize(wxString::FromUTF8(xml.c_str()))) << xml;
    return payload;
}

struct NumberCase {
    const char* attribute; // the whole attribute, or "" for none
    long long expected;
};

TEST(SerializablePayload, ReadsTheAddressAsAnUnsigned32BitNumber)
{
    const NumberCase cases[] = {
        {"address=\"12abc\"", 12},          {"address=\"abc\"", 0},
        {"address=\"-1\"", 4294967295LL},   {"address=\"4294967296\"", 0},
        {"address=\"4294967295\"", 4294967295LL}, {"address=\"99999999999999999999999\"", 0},
        {"address=\" \t7\"", 7},            {"address=\"+9\"", 9},
        {"address=\"-\"", 0},               {"", 0},
    };
    for (const auto& c : cases) {
        auto p = readOk<QualifiedAddressPayload>(std::string("<Q ") + c.attribute + " connectionId=\"1\"/>");
        EXPECT_EQ(p.address, c.expected) << c.attribute;
    }
}

TEST(SerializablePayload, ReadsOtherNumbersSignedKeepingTheLowBits)
{
    const NumberCase connectionIds[] = {
        {"connectionId=\"70000\"", 4464}, {"connectionId=\"65537\"", 1}, {"connectionId=\"-1\"", 65535},
        {"connectionId=\"x1\"", 0},       {"connectionId=\"18446744073709551617\"", 1}, {"", 0},
    };
    for (const auto& c : connectionIds) {
        auto p = readOk<QualifiedAddressPayload>(std::string("<Q address=\"1\" ") + c.attribute + "/>");
        EXPECT_EQ(p.connectionId, c.expected) << c.attribute;
    }
    const NumberCase ports[] = {
        {"port=\" 17602\"", 17602}, {"port=\"-5\"", -5}, {"port=\"4294967297\"", 1}, {"port=\"2147483648\"", -2147483648LL},
    };
    for (const auto& c : ports)
        EXPECT_EQ(readOk<HostPortPayload>(std::string("<H ") + c.attribute + "/>").port, c.expected) << c.attribute;

    EXPECT_EQ(readOk<ToggleAutoUsePayload>("<T state=\"300\"/>").state, 44);
    EXPECT_EQ(readOk<ToggleAutoUsePayload>("<T state=\"-1\"/>").state, 255);
    EXPECT_EQ(readOk<ReversePayload>("<R clientPort=\"-1\"/>").clientPort, 4294967295u);
    EXPECT_EQ(readOk<ReversePayload>("<R clientPort=\"4294967296\"/>").clientPort, 0u);
    EXPECT_EQ(readOk<IgnoreDevicePayload>("<I idVendor=\"70000\" idProduct=\"65536\"/>").idVendor, 4464);
}

TEST(SerializablePayload, ReadsAFlagAsTrueOnlyForTheTextTrue)
{
    const struct {
        const char* attribute;
        bool expected;
    } cases[] = {
        {"=\"true\"", true}, {"=\"TRUE\"", false}, {"=\"True\"", false}, {"=\"1\"", false},
        {"=\" true\"", false}, {"=\"\"", false}, {nullptr, false},
    };
    for (const auto& c : cases) {
        std::string a = c.attribute ? c.attribute : "";
        auto ignore = readOk<IgnoreDevicePayload>(a.empty() ? "<I/>" : "<I qualifyBySerial" + a + "/>");
        auto farreach = readOk<ToggleFarreachPayload>(a.empty() ? "<F/>" : "<F on" + a + "/>");
        EXPECT_EQ(ignore.qualifyBySerial, c.expected) << a;
        EXPECT_EQ(farreach.on, c.expected) << a;
    }
}

TEST(SerializablePayload, ReadsTextsWithReferencesDecoded)
{
    const struct {
        const char* attribute;
        const char* expected; // UTF-8
    } cases[] = {
        {"string=\"a &amp; &quot;b&quot; &lt;c&gt; &apos;d&apos;\"", "a & \"b\" <c> 'd'"},
        {"string=\"&#x263A;&#65;\"", "\xe2\x98\xba" "A"},
        {"string=\"Z\xc3\xbcrich\"", "Z\xc3\xbcrich"},
        {"string=\"  spaced  \"", "  spaced  "},
        {"other=\"x\"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8(readOk<StringPayload>(std::string("<S ") + c.attribute + "/>").string), c.expected)
            << c.attribute;
}

TEST(SerializablePayload, ReadsTheFirstElementWhateverItsNameAndAttributeOrder)
{
    auto p = readOk<SetDeviceNicknamePayload>(
        "<!-- first a comment --><whatever nickname=\"n\" deviceSerial=\"s\" idProduct=\"2\" idVendor=\"1\" "
        "connectionId=\"3\" address=\"4\" eventId=\"999\"><inner address=\"77\"/></whatever><second address=\"88\"/>");
    EXPECT_EQ(p.address, 4u);
    EXPECT_EQ(p.connectionId, 3);
    EXPECT_EQ(p.idVendor, 1);
    EXPECT_EQ(p.idProduct, 2);
    EXPECT_EQ(p.deviceSerial, "s");
    EXPECT_EQ(p.nickname, "n");

    // Every field is set: one that the element does not carry goes back to empty or zero.
    SetDeviceNicknamePayload filled(1, 2, 3, 4, "serial", "nick");
    ASSERT_TRUE(filled.deserialize("<StringPayload string=\"x\"/>"));
    EXPECT_EQ(filled.address, 0u);
    EXPECT_EQ(filled.nickname, "");
}

std::string nested(int depth, bool closed)
{
    std::string xml;
    for (int i = 0; i < depth; ++i)
        xml += "<a>";
    if (closed)
        for (int i = 0; i < depth; ++i)
            xml += "</a>";
    return xml;
}

TEST(SerializablePayload, ABadDocumentIsRefusedAndChangesNothing)
{
    const std::string cases[] = {
        "",
        "   ",
        "<a",
        "<a string=\"x\">",
        "<a string=\"x\"></b>",
        "<a string=\"unterminated/>",
        "<a string=x/>",
        "<!-- only a comment -->",
        "<?xml version=\"1.0\"?>",
        "<?xml version=\"1.0\"?><!-- c -->",
        "plain text",
        "<a string=\"x\" string=\"y\"/>",
        nested(100000, false),
        nested(100000, true),
    };
    for (const auto& xml : cases) {
        StringPayload payload("kept");
        EXPECT_FALSE(payload.deserialize(wxString::FromUTF8(xml.c_str()))) << xml.substr(0, 60);
        EXPECT_EQ(payload.string, "kept") << xml.substr(0, 60);
    }
}

TEST(SerializablePayload, OddReferencesAndHugeInputsAreReadWithoutHarm)
{
    const std::string cases[] = {
        "<a string=\"&#99999999999999999999999999999999;\"/>",
        "<a string=\"&#x" + std::string(5000, 'F') + ";\"/>",
        "<a string=\"&#xD800;\"/>",
        "<a string=\"&#xDFFF;x\"/>",
        "<a string=\"&#0;\"/>",
        "<a string=\"&#x110000;\"/>",
        "<a string=\"&#x1FFFFF;\"/>",
        "<a string=\"&bogus;\"/>",
        "<a string=\"" + std::string(1 << 20, 'x') + "\"/>",
        "<a string=\"" + std::string(70000, '&') + "\"/>",
    };
    for (const auto& xml : cases) {
        StringPayload payload("kept");
        // Whatever the verdict, the reader neither crashes nor keeps a text that cannot be
        // written out again as UTF-8.
        if (payload.deserialize(wxString::FromUTF8(xml.c_str()))) {
            wxString again = wxString::FromUTF8(payload.string.utf8_str());
            EXPECT_EQ(again, payload.string) << xml.substr(0, 60);
            EXPECT_TRUE(payload.string.empty() || again.length() > 0) << xml.substr(0, 60);
        } else {
            EXPECT_EQ(payload.string, "kept") << xml.substr(0, 60);
        }
    }
    // Characters beyond Unicode or lone surrogates read as the empty text, like bad UTF-8.
    for (const char* xml : {"<a string=\"&#x110000;\"/>", "<a string=\"a&#xD800;b\"/>"})
        EXPECT_EQ(readOk<StringPayload>(xml).string, "") << xml;
    EXPECT_EQ(utf8(readOk<StringPayload>("<a string=\"&#x10FFFF;\"/>").string), "\xf4\x8f\xbf\xbf");
}

// Collects every field through the class's own field list, so the round trip compares all of
// them; the exact element per class is pinned down by the writing test above.
struct FieldTexts {
    std::vector<std::string> values;
    void field(const char* name, const wxString& v) { values.push_back(std::string(name) + "=" + utf8(v)); }
    void field(const char* name, bool v) { values.push_back(std::string(name) + (v ? "=1" : "=0")); }
    void field(const char* name, uint8_t v) { values.push_back(std::string(name) + "=" + std::to_string(v)); }
    void field(const char* name, uint16_t v) { values.push_back(std::string(name) + "=" + std::to_string(v)); }
    void field(const char* name, uint32_t v) { values.push_back(std::string(name) + "=" + std::to_string(v)); }
    void field(const char* name, int32_t v) { values.push_back(std::string(name) + "=" + std::to_string(v)); }
    void unsignedField(const char* name, uint32_t v) { field(name, v); }
};

template <class T>
std::vector<std::string> fieldTexts(const T& payload)
{
    FieldTexts texts;
    T::fields(payload, texts);
    return texts.values;
}

template <class T>
void expectRoundTrip(const T& original, int eventId)
{
    wxString xml = original.serialize(eventId);
    T copy;
    ASSERT_TRUE(copy.deserialize(xml)) << utf8(xml);
    EXPECT_EQ(fieldTexts(copy), fieldTexts(original)) << utf8(xml);
}

TEST(SerializablePayload, EveryClassReadsBackWhatItWrote)
{
    CLocale c;
    const wxString odd = wxString::FromUTF8("a&b \"q\" 'x' <y> \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 %s%n\t\n");
    expectRoundTrip(QualifiedAddressPayload(4294967295u, 65535), 16);
    expectRoundTrip(StringPayload(odd), 87);
    expectRoundTrip(SetDeviceNicknamePayload(1025, 3, 1234, 5678, odd, odd + "2"), 25);
    expectRoundTrip(RenameServerPayload(odd, "new"), 18);
    expectRoundTrip(IgnoreDevicePayload(65535, 1, 9, odd, true), 73);
    expectRoundTrip(ToggleAutoUsePayload(odd, "n", "i", 65535, 2, 4000000000u, 7, 255), 51);
    expectRoundTrip(ReversePayload("S", odd, 4294967295u), 76);
    expectRoundTrip(HostPortPayload(odd, -2147483647 - 1), 21);
    expectRoundTrip(AddressConnIdStringPayload(1, 2, odd), 84);
    expectRoundTrip(ToggleFarreachPayload(true, odd), 95);
    expectRoundTrip(ToggleFarreachPayload(false, ""), 95);
}

} // namespace
