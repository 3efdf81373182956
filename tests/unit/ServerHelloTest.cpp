#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "net/ClientHello.h"
#include "net/ServerHello.h"

namespace {

// A server hello of exactly length payload bytes (so a sanitizer sees any read past it), with
// every field filled with recognisable values.
MsgPtr serverHello(uint32_t length, uint8_t version = 8)
{
    MsgPtr message = allocMessage(MSG_SERVER_HELLO, length);
    uint8_t* p = msgPayload(message.get());
    std::vector<uint8_t> full(724, 0);
    full[0] = version;
    std::memcpy(&full[1], "Hub One", 7);
    std::memcpy(&full[129], "SER-1", 5);
    for (int i = 0; i < 16; ++i)
        full[168 + i] = static_cast<uint8_t>(0xA0 + i);
    full[184] = 6;
    full[185] = 2;
    full[186] = 9;
    full[187] = 1;
    std::memcpy(&full[188], "hub-one.lan", 11);
    std::memcpy(&full[444], "eth0", 4);
    full[700] = 1;
    full[701] = 2;
    for (int i = 0; i < 16; ++i)
        full[702 + i] = static_cast<uint8_t>(i + 1);
    std::memcpy(&full[718], "\x01\x02\x03\x04", 4);
    full[722] = 0xFF;
    full[723] = 1;
    std::memcpy(p, full.data(), std::min<size_t>(length, full.size()));
    return message;
}

struct LengthCase {
    uint32_t length;
    ServerHello::Result result;
    bool remoteAdmin, hostname, interfaceName, farreach, farreachPin, uasp;
};

TEST(ServerHello, OptionalFieldsAreReadOnlyWhenThePayloadReachesTheirEnd)
{
    using R = ServerHello::Result;
    const LengthCase cases[] = {
        {0, R::TooShort, false, false, false, false, false, false},
        {1, R::TooShort, false, false, false, false, false, false},
        {186, R::TooShort, false, false, false, false, false, false},
        {187, R::Accepted, false, false, false, false, false, false},
        {188, R::Accepted, true, false, false, false, false, false},
        {443, R::Accepted, true, false, false, false, false, false},
        {444, R::Accepted, true, true, false, false, false, false},
        {717, R::Accepted, true, true, true, false, false, false},
        {718, R::Accepted, true, true, true, true, false, false},
        {722, R::Accepted, true, true, true, true, false, false},
        {723, R::Accepted, true, true, true, true, true, false},
        {724, R::Accepted, true, true, true, true, true, true},
        {2000, R::Accepted, true, true, true, true, true, true},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.length);
        MsgPtr message = serverHello(c.length);
        ServerHello hello = parseServerHello(*message);
        EXPECT_EQ(hello.result, c.result);
        EXPECT_EQ(hello.hasRemoteAdmin, c.remoteAdmin);
        EXPECT_EQ(hello.hasHostname, c.hostname);
        EXPECT_EQ(hello.hasInterfaceName, c.interfaceName);
        EXPECT_EQ(hello.hasFarreach, c.farreach);
        EXPECT_EQ(hello.hasFarreachPin, c.farreachPin);
        EXPECT_EQ(hello.hasUasp, c.uasp);
    }
}

TEST(ServerHello, AFullHelloYieldsEveryField)
{
    MsgPtr message = serverHello(724);
    ServerHello hello = parseServerHello(*message);
    ASSERT_EQ(hello.result, ServerHello::Result::Accepted);
    EXPECT_TRUE(hello.hasServerName);
    EXPECT_EQ(hello.serverName, "Hub One");
    EXPECT_EQ(hello.serverSerial, "SER-1");
    EXPECT_EQ(hello.uuid[0], 0xA0);
    EXPECT_EQ(hello.uuid[15], 0xAF);
    EXPECT_EQ(hello.major, 6);
    EXPECT_EQ(hello.minor, 2);
    EXPECT_EQ(hello.revision, 9);
    EXPECT_TRUE(hello.remoteAdmin);
    EXPECT_EQ(hello.hostname, "hub-one.lan");
    EXPECT_EQ(hello.interfaceName, "eth0");
    EXPECT_EQ(hello.farreachAvailable, 1);
    EXPECT_EQ(hello.farreachEnabled, 1);
    EXPECT_EQ(hello.farreachId[15], 16);
    EXPECT_EQ(hello.farreachPin[3], 4);
    EXPECT_EQ(hello.farreachAuthorized, -1);
    EXPECT_EQ(hello.uaspSupported, 1);
}

TEST(ServerHello, VersionOtherThanEightIsRefusedWithItsNumber)
{
    for (uint8_t version : {0, 7, 9, 255}) {
        MsgPtr message = serverHello(724, version);
        ServerHello hello = parseServerHello(*message);
        EXPECT_EQ(hello.result, ServerHello::Result::WrongVersion);
        EXPECT_EQ(hello.protocolVersion, version);
    }
    // The version byte decides even when the rest is missing.
    MsgPtr shortOld = serverHello(1, 7);
    EXPECT_EQ(parseServerHello(*shortOld).result, ServerHello::Result::WrongVersion);
}

TEST(ServerHello, TextFieldsEndAtTheirFirstZeroOrAtTheFieldsEnd)
{
    MsgPtr message = serverHello(187);
    uint8_t* p = msgPayload(message.get());
    p[1] = 0;                     // name starts with a zero byte: no name
    std::memset(p + 129, 'S', 37); // serial fills its field without a terminator
    ServerHello hello = parseServerHello(*message);
    EXPECT_FALSE(hello.hasServerName);
    EXPECT_EQ(hello.serverSerial, wxString(37, 'S'));

    std::memset(p + 129, 0, 37); // an empty serial is still a serial
    EXPECT_EQ(parseServerHello(*message).serverSerial, "");

    p[1] = 0xC3; // not UTF-8
    p[2] = 0x28;
    hello = parseServerHello(*message);
    EXPECT_TRUE(hello.hasServerName);
    EXPECT_EQ(hello.serverName, "");
}

TEST(ClientHello, UserNameFollowsSudoUserThenFullNameAndLogin)
{
    struct Case {
        bool android;
        const char* sudo;
        const char* full;
        const char* login;
        const char* expected;
    };
    const Case cases[] = {
        {true, "alice", "Bob B", "bob", "android"},
        {false, "alice", "Bob B", "bob", "alice (alice)"},
        {false, "", "Bob B", "bob", "Bob B (bob)"},
        {false, "", "", "bob", " (bob)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clientUserName(c.android, c.sudo, c.full, c.login), c.expected);
}

TEST(ClientHello, FieldsAreCutAt63BytesAndZeroFilled)
{
    wxString longHost(70, 'h');
    MsgPtr hello = buildClientHello(wxString::FromUTF8("J\xC3\xBCrgen (j)"), longHost);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->type, MSG_CLIENT_HELLO);
    const uint32_t payloadLength = hello->payloadLength; // packed: no reference to it
    EXPECT_EQ(payloadLength, 128u);
    EXPECT_EQ(msgTotalLength(hello.get()), 161u);
    const uint8_t* p = msgPayload(hello.get());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p)), "J\xC3\xBCrgen (j)");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 64), 63), std::string(63, 'h'));
    EXPECT_EQ(p[127], 0);
    const uint8_t* header = reinterpret_cast<const uint8_t*>(hello.get());
    for (int i = 1; i < 29; ++i)
        EXPECT_EQ(header[i], 0) << i;
}

} // namespace
