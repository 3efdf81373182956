/*
 * Builds the request messages the client sends a server. Each builder gets one block from
 * allocMessage, sets deviceAddress when the request concerns a device, and writes its payload at
 * msgPayload; a null block is passed back unchanged. Texts become UTF-8 and go either into a
 * fixed-size field or, as the whole payload, through buildBytesRequest, which keeps the payload
 * within one frame.
 */
#include "net/ServerRequests.h"

#include <cstring>
#include <string>

#include <mbedtls/md5.h>
#include <mbedtls/platform_util.h>

#include "net/PayloadWriter.h"

namespace {

// The UTF-8 bytes of a text; empty when it cannot be converted.
std::string utf8Bytes(const wxString& text)
{
    if (text.empty())
        return std::string();
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // A failed conversion gives a buffer with no data, so the request carries an empty text rather
    // than failing.
    if (!utf8.data())
        return std::string();
    return std::string(utf8.data(), utf8.length());
}

// Servers read these fields as C strings: at most fieldSize - 1 bytes, the rest stays zero.
void putTextField(uint8_t* field, size_t fieldSize, const wxString& text)
{
    // Writing at most fieldSize - 1 bytes leaves the field's last byte at its allocated zero, so a
    // 64-byte field holds up to 63 bytes and always ends in a terminator.
    putUtf8Field(field, fieldSize - 1, text);
}

// count payload bytes copied from bytes (left zero when bytes is null), and a zero byte after
// them when terminate is set; null when that does not fit in one message.
MsgPtr buildBytesRequest(uint8_t type, const uint8_t* bytes, size_t count, bool terminate)
{
    // The terminator needs no write: the allocated block is zero-filled, so the extra counted byte
    // is already 0. A 10-byte text with terminate set gives an 11-byte payload.
    const size_t length = count + (terminate ? 1 : 0);
    if (length > kMaxFrameSize - kMsgHeaderSize)
        return MsgPtr();
    MsgPtr message = allocMessage(type, static_cast<uint32_t>(length));
    // With bytes null the payload stays zero; the password builder uses this to reserve room it
    // then fills itself.
    if (message && bytes && count > 0)
        std::memcpy(msgPayload(message.get()), bytes, count);
    return message;
}

// Wipes a copy of a secret when it goes out of scope.
struct SecretBytes {
    std::string bytes;
    ~SecretBytes() { mbedtls_platform_zeroize(&bytes[0], bytes.size()); }
};

} // namespace

MsgPtr buildHeaderOnlyRequest(uint8_t type, uint32_t deviceAddress)
{
    MsgPtr message = allocMessage(type, 0);
    if (message)
        message->deviceAddress = deviceAddress;
    return message;
}

MsgPtr buildPortPowerRequest(uint32_t deviceAddress, bool on)
{
    MsgPtr message = allocMessage(MSG_PORT_POWER, 4);
    if (!message)
        return message;
    message->deviceAddress = deviceAddress;
    putLe32(msgPayload(message.get()), on ? 1 : 0);
    return message;
}

MsgPtr buildTextRequest(uint8_t type, const wxString& text)
{
    const std::string bytes = utf8Bytes(text);
    return buildBytesRequest(type, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), true);
}

MsgPtr buildNicknameRequest(const SetDeviceNicknamePayload& nickname)
{
    MsgPtr message = allocMessage(MSG_SET_DEVICE_NICKNAME, kNicknameRecordLength);
    if (!message)
        return message;
    uint8_t* record = msgPayload(message.get());
    putLe16(record, nickname.idVendor);
    putLe16(record + 2, nickname.idProduct);
    putLe32(record + 4, nickname.address);
    putTextField(record + 8, 64, nickname.nickname);
    putTextField(record + 72, 128, nickname.deviceSerial);
    return message;
}

MsgPtr buildIgnoreRequest(const IgnoreDevicePayload& ignore)
{
    MsgPtr message = allocMessage(MSG_IGNORE_DEVICE, kIgnoreRecordLength);
    if (!message)
        return message;
    uint8_t* record = msgPayload(message.get());
    putLe16(record, ignore.idVendor);
    putLe16(record + 2, ignore.idProduct);
    record[4] = ignore.qualifyBySerial ? 1 : 0;
    // When not qualified, the serial field is left as allocated, all zero.
    if (ignore.qualifyBySerial)
        putTextField(record + 5, 128, ignore.deviceSerial);
    return message;
}

MsgPtr buildDevicePasswordRequest(uint32_t deviceAddress, const wxString& password)
{
    // The part before the first backslash travels in clear; the rest only as its digest.
    const int split = password.Find('\\');
    // For ab\xyz the clear part is ab and only xyz is hashed; later backslashes stay in the hashed
    // part. Without a backslash the whole password is hashed and the clear part is empty.
    const wxString clearText = split == wxNOT_FOUND ? wxString() : password.Left(static_cast<size_t>(split));
    SecretBytes secret{utf8Bytes(split == wxNOT_FOUND ? password : password.Mid(static_cast<size_t>(split) + 1))};
    const std::string clear = utf8Bytes(clearText);

    unsigned char digest[16];
    if (mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(secret.bytes.data()), secret.bytes.size(), digest) != 0)
        return MsgPtr();
    // The payload is 32 hex digits followed by the clear part, for example 34 bytes when the clear
    // part is ab; no terminator is counted.
    MsgPtr message = buildBytesRequest(MSG_DEVICE_PASSWORD, nullptr, 32 + clear.size(), false);
    if (message) {
        static const char kHex[] = "0123456789abcdef";
        uint8_t* payload = msgPayload(message.get());
        for (int i = 0; i < 16; ++i) {
            // Each digest byte becomes two lower-case digits, high nibble first, so 0xA7 gives a
            // then 7.
            payload[2 * i] = static_cast<uint8_t>(kHex[digest[i] >> 4]);
            payload[2 * i + 1] = static_cast<uint8_t>(kHex[digest[i] & 0x0F]);
        }
        std::memcpy(payload + 32, clear.data(), clear.size());
        message->deviceAddress = deviceAddress;
    }
    // The digest is wiped whether or not the message was built.
    mbedtls_platform_zeroize(digest, sizeof digest);
    return message;
}

MsgPtr buildRenameServerRequest(const wxString& serverName)
{
    const std::string bytes = utf8Bytes(serverName);
    return buildBytesRequest(MSG_RENAME_SERVER, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), false);
}

MsgPtr buildReverseClientMessage(bool isRequest62, const wxString& clientHost, int clientPort)
{
    return buildTextRequest(isRequest62 ? MSG_REVERSE_CLIENT_62 : MSG_REVERSE_CLIENT_63,
                            wxString::Format("%s:%d", clientHost, clientPort));
}

MsgPtr buildToggleFarreachRequest(bool on)
{
    MsgPtr message = allocMessage(MSG_TOGGLE_FARREACH, 1);
    if (message)
        msgPayload(message.get())[0] = on ? 1 : 0;
    return message;
}

MsgPtr buildOpaqueRequest(uint8_t type, const std::vector<uint8_t>& bytes)
{
    return buildBytesRequest(type, bytes.data(), bytes.size(), false);
}
