#pragma once

// The requests the client sends a server about one of its devices or about the server itself.
// Each builder returns a zero-filled block (so reserved bytes, transferTimeout and requestId
// are 0) that the caller queues; null only when memory runs out. Texts are sent as UTF-8; a
// text that cannot be converted is sent empty. All numbers are little-endian.
//
//   type                      deviceAddress  payload
//   MSG_PORT_POWER (48)       device         u32: 1 on, 0 off
//   MSG_CUSTOM_DEVICE_EVENT   0              text + NUL
//     (47)
//   MSG_SET_DEVICE_NICKNAME   0              200 bytes: u16 idVendor at 0, u16 idProduct at 2,
//     (42)                                   u32 address at 4, nickname at 8 (64-byte field),
//                                            device serial at 72 (128-byte field)
//   MSG_IGNORE_DEVICE (61)    0              133 bytes: u16 idVendor at 0, u16 idProduct at 2,
//                                            u8 qualify-by-serial at 4, device serial at 5
//                                            (128-byte field; all zero when not qualified)
//   MSG_DEVICE_PASSWORD (66)  device         32 lower-case hex digits of the MD5 of the part
//                                            after the first backslash, then the part before it
//                                            (no terminator)
//   MSG_GET_TIME_IN_USE (81), MSG_CLAIM_PORT (83), MSG_RELEASE_PORT (84),
//   MSG_USE_DEVICE (25), MSG_STOP_USING_DEVICE (35)
//                             device         none
//   MSG_RENAME_SERVER (40)    0              the new name, no terminator
//   MSG_REVERSE_CLIENT_62/63  0              "host:port" + NUL
//   MSG_LIST_REVERSE_CLIENTS (64), MSG_SERVER_ADMIN_REQUEST (54), MSG_SERVER_REQUEST_78 (78)
//                             0              none
//   MSG_TOGGLE_FARREACH (75)  0              u8: 1 on, 0 off
//   MSG_REMOTE_EXEC_REQUEST (56), MSG_ENCRYPTED_REQUEST (69)
//                             0              the request's bytes, unchanged
//   MSG_SERVER_TEXT_REQUEST_80 (80)
//                             0              text + NUL
//
// A text in a fixed-size field gets at most the field's size minus one bytes (a multi-byte
// character may be cut) and the field always ends with a zero byte.

#include <cstdint>
#include <vector>

#include <wx/string.h>

#include "app/payloads/IgnoreDevicePayload.h"
#include "app/payloads/SetDeviceNicknamePayload.h"
#include "net/Message.h"

inline constexpr uint32_t kNicknameRecordLength = 200;
inline constexpr uint32_t kIgnoreRecordLength = 133;

MsgPtr buildHeaderOnlyRequest(uint8_t type, uint32_t deviceAddress);
MsgPtr buildPortPowerRequest(uint32_t deviceAddress, bool on);
// A text followed by one zero byte, counted in payloadLength.
MsgPtr buildTextRequest(uint8_t type, const wxString& text);
MsgPtr buildNicknameRequest(const SetDeviceNicknamePayload& nickname);
MsgPtr buildIgnoreRequest(const IgnoreDevicePayload& ignore);
// The secret part never leaves this function except as its digest; nothing here is logged.
MsgPtr buildDevicePasswordRequest(uint32_t deviceAddress, const wxString& password);
MsgPtr buildRenameServerRequest(const wxString& serverName);
// isRequest62 chooses MSG_REVERSE_CLIENT_62, else MSG_REVERSE_CLIENT_63.
MsgPtr buildReverseClientMessage(bool isRequest62, const wxString& clientHost, int clientPort);
MsgPtr buildToggleFarreachRequest(bool on);
// Null as well when the bytes do not fit in one message.
MsgPtr buildOpaqueRequest(uint8_t type, const std::vector<uint8_t>& bytes);
