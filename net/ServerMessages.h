#pragma once

// The payloads a server sends that the protocol handler reads, and the two transfer replies it
// rewrites before the client driver gets them. Transport-free: every function takes a message
// (or bytes), so tests and fuzzers drive them directly. All numbers are little-endian; offsets
// are payload offsets; L is the header's payloadLength.
//
// MSG_DEVICE_INFO (16), read into a DeviceEvent; fields past L keep their empty value:
//   offset size  field                                          read when L >=
//   0      2     USB vendor id                                  226
//   2      2     USB product id                                 226
//   4      64    vendor name, UTF-8                             226
//   68     64    product name, UTF-8                            226
//   132    4     device address                                 226
//   136    1     state; only the bits 0x01 and 0x02 are kept    226
//   137    16    identity of the connection using the device    226
//   153    4     IPv4 address of the device's user              226
//   157    64    nickname, UTF-8                                226
//   221    1     number of configurations                       226
//   222    1     interfaces of the first configuration          226
//   223    3     class, subclass, protocol of the first interface 226
//   226    64    client id, UTF-8                               290
//   290    16    IPv6 address of the device's user              306
//   306    128   USB serial number, UTF-8                       434
//   434    64    host name of the device's user, UTF-8          498
//   498    1     hide the user's details (not 0 = yes)          499
//
// MSG_SERVER_CONFIG_CHANGED (41):
//   0      128   server name, UTF-8 (empty when byte 0 is 0)    169
//   128    37    server serial, local encoding                  169
//   165    4     reserved
//   169    1     Farreach available (not 0 = 1)                 187
//   170    1     Farreach enabled (not 0 = 1)                   187
//   171    16    Farreach identity                              187
//   187    4     Farreach PIN bytes                             192
//   191    1     Farreach authorization, signed                 192
//
// MSG_DEVICE_BIND_ACK (39), MSG_DEVICE_UNBIND_ACK (7), MSG_PORT_POWER_ACK (49): s32 at 0.
// MSG_GET_TIME_IN_USE_ACK (82): u64 at 0.
// MSG_SERVER_MESSAGE (24): the whole payload is a text in the local encoding.
// MSG_SERVER_MESSAGE_BOX (45): 32 bytes not read, then a text in the local encoding.
// MSG_SERVER_TEXT (79), MSG_LIST_REVERSE_CLIENTS_ACK (65): the whole payload is UTF-8 text.
// MSG_SERVER_ADMIN_START (55), MSG_REMOTE_EXEC_RESPONSE (57): opaque bytes.
//
// MSG_CTRL_TRANSFER_ACK (14):
//   0      8     setup packet of the request (bmRequestType, bRequest, wValue, ...)
//   8      4     s32 status
//   12     4     u32 actual length n
//   16     n     received data
//
// MSG_ISO_TRANSFER_COMPACT_ACK (76), rebuilt into MSG_ISO_TRANSFER_ACK (37):
//   0      4     X: number of packed data bytes (the rebuilt reply's result word)
//   4      4     error count
//   8      4     start frame
//   12     12k   k packet descriptors: u32 packet length, u32 actual length, s32 status
//   12+12k X     every packet's received bytes, back to back in packet order
// with k = (L - 12 - X) / 12, and 0 when L - 12 - X < 12. The rebuilt reply keeps the first
// 12 + 12k bytes and has a data area of S bytes (S = the sum of the packet lengths) in which
// packet i's bytes start at the sum of the packet lengths before it.

#include <cstddef>
#include <cstdint>

#include <wx/string.h>

#include "app/payloads/DeviceEvent.h"
#include "app/payloads/ServerConfigChangedEvent.h"
#include "net/Message.h"

// Payload bytes each handler always reads; a shorter message is dropped.
inline constexpr uint32_t kDeviceInfoMinLength = 226;
inline constexpr uint32_t kConfigChangedMinLength = 169;
inline constexpr uint32_t kStatusReplyMinLength = 4;
inline constexpr uint32_t kTimeInUseAckMinLength = 8;
inline constexpr uint32_t kCtrlTransferAckMinLength = 16;
inline constexpr uint32_t kServerMessageBoxTextOffset = 32;
inline constexpr uint32_t kIsoCompactAckMinLength = 12;

// Fills the payload's fields of a DeviceEvent; the message has at least kDeviceInfoMinLength
// payload bytes.
void readDeviceInfo(const MsgHeader& message, DeviceEvent& device);

// Fills every field but connectionId; the message has at least kConfigChangedMinLength bytes.
void readServerConfigChanged(const MsgHeader& message, ServerConfigChangedEvent& changed);

// Why a compact isochronous reply could not be rebuilt; Ok when it was.
enum class IsoRebuildResult { Ok, TooShort, DataPastEnd, ActualOverPacket, ActualSumNotData, TooLarge, NoMemory };

// Turns a MSG_ISO_TRANSFER_COMPACT_ACK into a MSG_ISO_TRANSFER_ACK in its own block (which may
// move). Every count is checked in 64-bit arithmetic before anything is allocated or moved; on
// any result but Ok the message is left as it was.
IsoRebuildResult rebuildCompactIsoAck(MsgPtr& message);
const char* isoRebuildText(IsoRebuildResult result);

// True for the reply to a standard device-to-host GET_DESCRIPTOR of a configuration
// descriptor (bmRequestType 0x80, bRequest 6, descriptor type 2 in wValue's high byte).
bool isConfigDescriptorReply(const MsgHeader& message);

// Walks the configuration descriptor in the first n bytes of data and marks every mass-storage
// interface that uses USB Attached SCSI (class 8, protocol 0x62) as Bulk-Only (0x50). Returns
// how many interfaces were changed. Stops at a zero bLength or at the end of the data.
size_t hideUaspInterfaces(uint8_t* data, size_t n);
