#pragma once

#include <cstdint>
#include <vector>
#include <wx/object.h>

// Opaque request bytes for the server of one connection; owns a copy of the bytes.
class EncryptedRequest : public wxObject {
public:
    EncryptedRequest() = default;
    EncryptedRequest(const std::vector<uint8_t>& data, uint32_t connectionId)
        : data(data), connectionId(connectionId)
    {
    }

    std::vector<uint8_t> data;
    uint32_t connectionId = 0;
};
