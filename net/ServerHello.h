#pragma once

// The server's hello (MSG_SERVER_HELLO, payload layout below) and its reader. The reader gets
// bytes, not a socket, so tests and fuzzers drive it directly. The payload has grown by
// appending fields over the protocol's life: a field past the announced payload length is
// absent and leaves the connection's previous value alone.
//
//   offset size  field                                    read when payloadLength >=
//   0      1     protocol version (must be 8)             1
//   1      128   server name, UTF-8, zero-terminated      187
//   129    37    server serial, UTF-8, zero-terminated    187
//   166    2     reserved
//   168    16    connection identity                      187
//   184    3     version major, minor, revision           187
//   187    1     remote administration (1 = allowed)      188
//   188    256   server host name                         444
//   444    256   server interface name                    700
//   700    1     Farreach available                       718
//   701    1     Farreach enabled                         718
//   702    16    Farreach identity                        718
//   718    4     Farreach PIN bytes                       723
//   722    1     Farreach authorization, signed           723
//   723    1     USB Attached SCSI pass-through           724

#include <array>
#include <cstdint>

#include <wx/string.h>

#include "net/Message.h"

inline constexpr uint8_t kProtocolVersion = 8;
// Every hello carries at least the fields up to the version revision.
inline constexpr uint32_t kServerHelloMinLength = 187;

struct ServerHello {
    enum class Result { Accepted, WrongVersion, TooShort };

    Result result = Result::TooShort;
    uint8_t protocolVersion = 0;
    uint32_t payloadLength = 0;

    // Present in every accepted hello.
    // False when the name field starts with a zero byte: the connection keeps its old name.
    bool hasServerName = false;
    wxString serverName;
    wxString serverSerial;
    std::array<uint8_t, 16> uuid{};
    uint8_t major = 0, minor = 0, revision = 0;

    bool hasRemoteAdmin = false;
    bool remoteAdmin = false;
    bool hasHostname = false;
    wxString hostname;
    bool hasInterfaceName = false;
    wxString interfaceName;
    bool hasFarreach = false;
    uint8_t farreachAvailable = 0, farreachEnabled = 0;
    std::array<uint8_t, 16> farreachId{};
    bool hasFarreachPin = false;
    std::array<uint8_t, 4> farreachPin{};
    int8_t farreachAuthorized = 0;
    bool hasUasp = false;
    uint8_t uaspSupported = 0;
};

// Reads a hello message; never reads past its payloadLength.
ServerHello parseServerHello(const MsgHeader& message);
