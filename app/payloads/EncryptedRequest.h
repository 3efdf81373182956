#pragma once

#include <cstdint>
#include <vector>
#include <wx/object.h>

// Opaque request bytes for the server of one connection. Owns its own copy of the bytes: the
// bytes passed in stay the caller's, and every copy of the payload has its own buffer.
class EncryptedRequest : public wxObject {
public:
    EncryptedRequest() = default;
    EncryptedRequest(const std::vector<uint8_t>& data, uint32_t connectionId)
        : data(data), connectionId(connectionId)
    {
    }
    EncryptedRequest(const uint8_t* bytes, uint32_t length, uint32_t connectionId)
        : data(bytes, bytes + length), connectionId(connectionId)
    {
    }

    uint32_t length() const { return static_cast<uint32_t>(data.size()); }

    std::vector<uint8_t> data;
    // A 16-bit connection id kept in 32 bits.
    uint32_t connectionId = 0;
};
