#pragma once

// A transport over bytes in memory, for driving the framing without sockets: reads hand out
// the input in pieces of at most readChunk bytes, then end with endResult/endErrno; writes
// append to output in pieces of at most writeChunk bytes until writeLimit bytes are out, then
// fail with writeFailResult/writeFailErrno. Used by the unit tests and the fuzz target.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "net/Transport.h"

class MemoryTransport : public Transport {
public:
    explicit MemoryTransport(Application* application = nullptr, bool tls = false, const wxString& host = "memory",
                             int port = 0)
        : Transport(application, host, port, tls)
    {
    }

    std::vector<uint8_t> input;
    size_t readChunk = static_cast<size_t>(-1);
    // Before every piece, this many reads fail with EAGAIN first.
    int eagainBeforeEachRead = 0;
    int endResult = 0;
    int endErrno = 0;

    std::vector<uint8_t> output;
    size_t writeChunk = static_cast<size_t>(-1);
    size_t writeLimit = static_cast<size_t>(-1);
    int writeFailResult = 0;
    int writeFailErrno = 0;

    size_t consumed() const { return position; }

    bool isClosed() override { return false; }
    wxString connect() override { return wxString(); }
    void close() override {}
    wxString getPeerCertificateInfo() override { return wxString(); }
    void freeSSL() override {}
    int getLastError() override { return lastError; }
    int getPeerName(sockaddr*, socklen_t*) override
    {
        errno = ENOTCONN;
        return -1;
    }

    int recv(void* buffer, size_t length) override { return readPiece(buffer, length); }
    int recvSSL(void* buffer, size_t length) override { return readPiece(buffer, length); }
    int send(const void* data, size_t length) override { return writePiece(data, length); }
    int sendSSL(const void* data, size_t length) override { return writePiece(data, length); }

    int lastError = 0;

private:
    int readPiece(void* buffer, size_t length)
    {
        if (position >= input.size()) {
            errno = endErrno;
            if (endResult < 0)
                lastError = endResult;
            return endResult;
        }
        if (pendingEagain > 0) {
            --pendingEagain;
            errno = EAGAIN;
            return -1;
        }
        pendingEagain = eagainBeforeEachRead;
        const size_t piece = std::min({length, readChunk, input.size() - position});
        std::memcpy(buffer, input.data() + position, piece);
        position += piece;
        return static_cast<int>(piece);
    }

    int writePiece(const void* data, size_t length)
    {
        if (output.size() >= writeLimit) {
            errno = writeFailErrno;
            if (writeFailResult < 0)
                lastError = writeFailResult;
            return writeFailResult;
        }
        const size_t piece = std::min({length, writeChunk, writeLimit - output.size()});
        const auto* bytes = static_cast<const uint8_t*>(data);
        output.insert(output.end(), bytes, bytes + piece);
        return static_cast<int>(piece);
    }

    size_t position = 0;
    int pendingEagain = 0;
};
