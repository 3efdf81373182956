#pragma once

#include <cstdint>
#include <vector>
#include <wx/object.h>

// A server's opaque remote-execution response; owns a copy of the bytes.
class RemoteExecResponse : public wxObject {
public:
    RemoteExecResponse() = default;
    explicit RemoteExecResponse(const std::vector<uint8_t>& data)
        : data(data)
    {
    }

    std::vector<uint8_t> data;
};
