/*
 * Decodes a server hello payload into a ServerHello in one pass. The version byte decides between
 * WrongVersion and going on. Each later group of fields is filled only when the announced payload
 * length covers it, and its has-flag is set so the caller knows which values to apply.
 */
#include "net/ServerHello.h"

#include "net/PayloadView.h"

ServerHello parseServerHello(const MsgHeader& message)
{
    ServerHello hello;
    const PayloadView p(message);
    const uint32_t length = message.payloadLength;
    hello.payloadLength = length;
    if (length < 1)
        return hello;
    hello.protocolVersion = p.u8(0);
    if (hello.protocolVersion != kProtocolVersion) {
        hello.result = ServerHello::Result::WrongVersion;
        return hello;
    }
    // With the right version but fewer than 187 bytes, result stays TooShort, though
    // protocolVersion already holds 8.
    if (length < kServerHelloMinLength)
        return hello;

    hello.result = ServerHello::Result::Accepted;
    hello.hasServerName = p.u8(1) != 0;
    hello.serverName = p.utf8Text(1, 128);
    hello.serverSerial = p.utf8Text(129, 37);
    hello.uuid = p.raw<16>(168);
    hello.major = p.u8(184);
    hello.minor = p.u8(185);
    hello.revision = p.u8(186);
    // Each threshold is one past the last byte its group reads. A 500-byte hello therefore sets
    // remote admin and host name, but not interface name.
    if (length >= 188) {
        hello.hasRemoteAdmin = true;
        hello.remoteAdmin = p.u8(187) == 1;
    }
    if (length >= 444) {
        hello.hasHostname = true;
        hello.hostname = p.utf8Text(188, 256);
    }
    if (length >= 700) {
        hello.hasInterfaceName = true;
        hello.interfaceName = p.utf8Text(444, 256);
    }
    if (length >= 718) {
        hello.hasFarreach = true;
        hello.farreachAvailable = p.u8(700) != 0;
        hello.farreachEnabled = p.u8(701) != 0;
        hello.farreachId = p.raw<16>(702);
    }
    if (length >= 723) {
        hello.hasFarreachPin = true;
        hello.farreachPin = p.raw<4>(718);
        hello.farreachAuthorized = static_cast<int8_t>(p.u8(722));
    }
    if (length >= 724) {
        hello.hasUasp = true;
        hello.uaspSupported = p.u8(723) != 0;
    }
    return hello;
}
