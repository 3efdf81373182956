#include "net/ServerHello.h"

#include <cstring>

#include "app/Utf8Text.h"

wxString readTextField(const uint8_t* field, size_t size)
{
    const void* end = std::memchr(field, 0, size);
    size_t length = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - field) : size;
    return fromUtf8Strict(reinterpret_cast<const char*>(field), length);
}

ServerHello parseServerHello(const MsgHeader& message)
{
    ServerHello hello;
    const uint32_t length = message.payloadLength;
    const uint8_t* p = msgPayload(&message);
    hello.payloadLength = length;
    if (length < 1)
        return hello;
    hello.protocolVersion = p[0];
    if (hello.protocolVersion != kProtocolVersion) {
        hello.result = ServerHello::Result::WrongVersion;
        return hello;
    }
    if (length < kServerHelloMinLength)
        return hello;

    hello.result = ServerHello::Result::Accepted;
    hello.hasServerName = p[1] != 0;
    hello.serverName = readTextField(p + 1, 128);
    hello.serverSerial = readTextField(p + 129, 37);
    std::memcpy(hello.uuid.data(), p + 168, 16);
    hello.major = p[184];
    hello.minor = p[185];
    hello.revision = p[186];
    if (length >= 188) {
        hello.hasRemoteAdmin = true;
        hello.remoteAdmin = p[187] == 1;
    }
    if (length >= 444) {
        hello.hasHostname = true;
        hello.hostname = readTextField(p + 188, 256);
    }
    if (length >= 700) {
        hello.hasInterfaceName = true;
        hello.interfaceName = readTextField(p + 444, 256);
    }
    if (length >= 718) {
        hello.hasFarreach = true;
        hello.farreachAvailable = p[700] != 0;
        hello.farreachEnabled = p[701] != 0;
        std::memcpy(hello.farreachId.data(), p + 702, 16);
    }
    if (length >= 723) {
        hello.hasFarreachPin = true;
        std::memcpy(hello.farreachPin.data(), p + 718, 4);
        hello.farreachAuthorized = static_cast<int8_t>(p[722]);
    }
    if (length >= 724) {
        hello.hasUasp = true;
        hello.uaspSupported = p[723] != 0;
    }
    return hello;
}
