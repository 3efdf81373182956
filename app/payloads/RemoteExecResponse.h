#pragma once

#include <cstdint>
#include <vector>
#include <wx/object.h>

// A server's opaque remote-execution response. Owns its own copy of the bytes: the bytes
// passed in stay the caller's, and every copy of the payload has its own buffer.
class RemoteExecResponse : public wxObject {
public:
    RemoteExecResponse() = default;
    explicit RemoteExecResponse(const std::vector<uint8_t>& data)
        : data(data)
    {
    }
    RemoteExecResponse(const uint8_t* bytes, uint32_t length)
        : data(bytes, bytes + length)
    {
    }

    uint32_t length() const { return static_cast<uint32_t>(data.size()); }

    std::vector<uint8_t> data;
};
