// Fuzz target for the first thing every server, and every peer that connects to a reverse
// listener, sends: the byte stream read with the real framing, each server hello in it read
// from a message exactly as long as its payload (a read past the announced length shows up
// under the address sanitizer), taken over by one connection as its reader takes it over, and
// the connection's facts as the reports show them.
//
// Properties: the result depends on the version byte and the payload length alone; an optional
// field is there exactly when the payload reaches its end; a text is the well-formed UTF-8 that
// its field holds up to its first zero byte, or empty; a hello without a field leaves the value
// the one before gave; and no text of a hello adds a line to SERVER INFO or breaks the XML of
// the client state.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <tinyxml2.h>

#include "FuzzApplication.h"
#include "app/Utf8Text.h"
#include "ipc/ReportText.h"
#include "ipc/Reports.h"
#include "unit/MemoryConfigApplication.h"
#include "unit/MemoryTransport.h"
#include "net/Connection.h"
#include "net/ServerHello.h"

namespace {

constexpr int kMaxMessagesPerInput = 64;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// The text a field of the payload holds: its bytes up to the first zero, the field's end or
// the payload's end, as UTF-8 when they are well-formed and empty otherwise.
void checkText(const wxString& text, const uint8_t* payload, uint32_t length, size_t offset, size_t fieldSize)
{
    size_t end = offset;
    while (end < length && end < offset + fieldSize && payload[end] != 0)
        ++end;
    const char* bytes = reinterpret_cast<const char*>(payload + offset);
    const size_t count = end - offset;
    if (!isValidUtf8(bytes, count)) {
        require(text.empty());
        return;
    }
    const wxScopedCharBuffer utf8 = text.utf8_str();
    require(utf8.length() == count && std::memcmp(utf8.data(), bytes, count) == 0);
}

void checkHello(const ServerHello& hello, const MsgHeader& message)
{
    const uint32_t length = message.payloadLength;
    const uint8_t* payload = msgPayload(&message);
    using R = ServerHello::Result;
    const R expected = length == 0                                ? R::TooShort
                       : payload[0] != kProtocolVersion           ? R::WrongVersion
                       : length < kServerHelloMinLength           ? R::TooShort
                                                                  : R::Accepted;
    require(hello.result == expected && hello.payloadLength == length);
    if (hello.result != R::Accepted)
        return;
    require(hello.hasRemoteAdmin == (length >= 188) && hello.hasHostname == (length >= 444) &&
            hello.hasInterfaceName == (length >= 700) && hello.hasFarreach == (length >= 718) &&
            hello.hasFarreachPin == (length >= 723) && hello.hasUasp == (length >= 724));
    require(hello.hasServerName == (payload[1] != 0));
    checkText(hello.serverName, payload, length, 1, 128);
    checkText(hello.serverSerial, payload, length, 129, 37);
    if (hello.hasHostname)
        checkText(hello.hostname, payload, length, 188, 256);
    if (hello.hasInterfaceName)
        checkText(hello.interfaceName, payload, length, 444, 256);
}

// What the connection holds after taking over hello, given what it held before.
void checkTakenOver(const ConnectionFacts& before, const ServerHello& hello, const ConnectionFacts& after)
{
    require(after.serverName == (hello.hasServerName ? hello.serverName : before.serverName));
    require(after.serverSerial == hello.serverSerial && after.uuid == hello.uuid);
    require(after.hostname == (hello.hasHostname ? hello.hostname : before.hostname));
    require(after.interfaceName == (hello.hasInterfaceName ? hello.interfaceName : before.interfaceName));
    require(after.remoteAdmin == (hello.hasRemoteAdmin ? hello.remoteAdmin : before.remoteAdmin));
    require(after.farreachId == (hello.hasFarreach ? hello.farreachId : before.farreachId));
    require(after.farreachPin == (hello.hasFarreachPin ? hello.farreachPin : before.farreachPin));
    require(after.uaspSupported == (hello.hasUasp ? hello.uaspSupported : before.uaspSupported));
}

void checkReports(const ConnectionEvent& snapshot)
{
    // Nine lines whatever the server calls itself.
    require(formatServerInfo(snapshot, wxString(), wxString(), 0).Freq('\n') == 9);

    tinyxml2::XMLPrinter printer;
    printer.OpenElement("connection");
    writeConnectionXml(snapshot, printer);
    printer.CloseElement();
    tinyxml2::XMLDocument document;
    require(document.Parse(printer.CStr(), printer.CStrSize() - 1) == tinyxml2::XML_SUCCESS);
    const char* name = document.RootElement()->Attribute("serverName");
    require(name && wxString::FromUTF8(name) == reportText(snapshot.serverName));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    initialiseFuzzApplication();
    MemoryConfigApplication application;
    std::atomic<ClientDriver*> noDriver{nullptr};
    auto* stream = new MemoryTransport(&application);
    stream->input.assign(data, data + size);
    // Owns the transport.
    Connection connection(&application, noDriver, 1, stream, "");
    for (int i = 0; i < kMaxMessagesPerInput; ++i) {
        MsgPtr message = stream->readMsg();
        if (!message)
            break;
        if (message->type != MSG_SERVER_HELLO)
            continue;
        const ServerHello hello = parseServerHello(*message);
        checkHello(hello, *message);
        if (hello.result != ServerHello::Result::Accepted)
            continue;
        const ConnectionFacts before = connection.facts();
        connection.applyServerHello(hello);
        checkTakenOver(before, hello, connection.facts());
        checkReports(connection.snapshot());
    }
    return 0;
}
