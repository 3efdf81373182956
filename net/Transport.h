#pragma once

// The byte stream of one server connection and the framing of messages on it.
//
// Threads: per connection the reader thread alone calls readMsg (and through it recvExactly,
// recv, recvSSL) and the writer thread alone calls sendMsg (send, sendSSL), at the same time.
// close runs on the connection's shutdown thread while both may be blocked; it makes them
// return. connect runs on the connect thread before either exists. getPeerAddressString and
// getPeerCertificateInfo may be called from any thread while the connection exists.

#include <array>
#include <cstdint>
#include <vector>

#include <sys/socket.h>

#include <wx/object.h>
#include <wx/string.h>

#include "net/ConnectionFlags.h"
#include "net/Message.h"

class Application;

class Transport : public wxObject {
public:
    Transport(Application* application, const wxString& host, int port, bool tls);
    ~Transport() override;

    // True while the transport holds no connected socket (it will connect itself).
    virtual bool isClosed() = 0;
    // Connects; the empty text on success, else the reason (used as a log format, so every
    // "%" in it is doubled).
    virtual wxString connect() = 0;
    virtual void close() = 0;
    virtual wxString getPeerCertificateInfo() = 0;
    virtual void freeSSL() = 0;
    virtual int getLastError() = 0;
    virtual int recv(void* buffer, size_t length) = 0;
    virtual int recvSSL(void* buffer, size_t length) = 0;
    virtual int send(const void* data, size_t length) = 0;
    virtual int sendSSL(const void* data, size_t length) = 0;
    virtual int getPeerName(sockaddr* address, socklen_t* length) = 0;

    // Reads one framed message; null when the stream can no longer be read.
    MsgPtr readMsg();
    // Frames and writes one message. True: sent, and message has been released. False: not
    // (completely) sent; message still holds it and the stream is unusable for writing.
    // sendBuffer is the writer thread's own frame buffer, reused from call to call.
    bool sendMsg(MsgPtr& message, std::vector<uint8_t>& sendBuffer);
    // Reads exactly count bytes: positive when done, 0 when the peer closed or the connection
    // is stopping, negative on a read error.
    int recvExactly(void* buffer, size_t count);
    // The peer's numeric address without port; empty when it cannot be told.
    wxString getPeerAddressString();
    // Releases the framing buffers (the connection's teardown, after freeSSL).
    void freeBuffers();

    void setConnection(ConnectionFlags* owner) { connection = owner; }
    ConnectionFlags* getConnection() const { return connection; }
    const wxString& getHost() const { return host; }
    int getPort() const { return port; }
    bool isTls() const { return tls; }
    const std::array<uint8_t, 16>& getTransportId() const { return transportId; }

protected:
    // Messages longer than this are LZ4-compressed ("/Transport/CompressionLimit").
    long compressionLimit;
    std::vector<uint8_t> receiveBuffer;
    std::vector<uint8_t> compressionBuffer;
    wxString host;
    int port;
    bool tls;
    ConnectionFlags* connection = nullptr;
    Application* application;
    std::array<uint8_t, 16> transportId{};
};
