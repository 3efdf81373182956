#pragma once

// The byte stream of one server connection and the framing of messages on it.
//
// A frame is two u32 little-endian sizes, compressedSize and uncompressedSize, followed by the
// message stored (compressedSize 0) or as one LZ4 block that decodes to it.
//
// Threads: per connection the reader thread alone calls readMsg (and through it recvExactly,
// recv, recvSSL) and the writer thread alone calls sendMsg (send, sendSSL), at the same time.
// receiveBuffer belongs to the reader, compressor and the caller's send buffer to the writer;
// no lock is needed for them. close runs on the connection's shutdown thread while both may be
// blocked, and while connect may still run; it makes them all return.
// connect runs on the reader thread before it reads and before the writer exists.
// getPeerAddressString and getPeerCertificateInfo may be called from any thread while the
// connection exists. freeBuffers runs on the shutdown thread after both have been joined.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include <wx/object.h>
#include <wx/string.h>

#include "app/RateLimitedLog.h"
#include "net/ConnectionFlags.h"
#include "net/Message.h"
#include "net/ReadAheadReader.h"

class Application;
union LZ4_stream_u;

class Transport : public wxObject {
public:
    Transport(Application* application, const wxString& host, int port, bool tls);
    ~Transport() override;

    // True while the transport holds no connected socket (it will connect itself).
    virtual bool isClosed() = 0;
    // Connects; the empty text on success, else the reason. The reason is plain text: log it
    // as data ("%s"), never as a format.
    virtual wxString connect() = 0;
    virtual void close() = 0;
    virtual wxString getPeerCertificateInfo() = 0;
    virtual void freeSSL() = 0;
    virtual int getLastError() = 0;
    virtual int recv(void* buffer, size_t length) = 0;
    // Whatever has arrived, up to length bytes, waiting only for the first: the read-ahead
    // must not wait for a buffer's worth. recv where that is what recv does.
    virtual int recvAvailable(void* buffer, size_t length) { return recv(buffer, length); }
    virtual int recvSSL(void* buffer, size_t length) = 0;
    virtual int send(const void* data, size_t length) = 0;
    virtual int sendSSL(const void* data, size_t length) = 0;
    virtual int getPeerName(sockaddr* address, socklen_t* length) = 0;

    // Reads one framed message; null when the stream can no longer be read.
    MsgPtr readMsg();
    // Frames and writes one message. True: the message has been dealt with and released: it
    // was sent, or it was too big to send and dropped with a log line (the stream is still
    // intact, the writer goes on). False: not (completely) sent; message still holds it and
    // the stream is unusable for writing. sendBuffer is the writer thread's own frame buffer,
    // reused from call to call.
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
    long getCompressionLimit() const { return compressionLimit; }
    const std::array<uint8_t, 16>& getTransportId() const { return transportId; }

    // Up to this many bytes of a frame are allocated as soon as its header announces them;
    // beyond it, memory grows with the bytes that have actually arrived.
    static constexpr size_t kEagerReceiveBytes = 1024 * 1024;
    // No LZ4 block decodes to more than 255 bytes per input byte.
    static constexpr uint64_t kLz4MaxExpansion = 255;
    // Failed compression attempts in a row after which the attempts pause, and the first and
    // longest pause in messages.
    static constexpr unsigned kCompressionFailureRun = 4;
    static constexpr unsigned kFirstCompressionPause = 16;
    static constexpr unsigned kLongestCompressionPause = 256;
    // An attempt that saves less than this part of a message counts as failed.
    static constexpr uint64_t kWorthwhileSavingDivisor = 32;

protected:
    // Whether a failed read of the underlying layer may simply be tried again. A plain socket
    // says so through errno; a TLS layer through its own result codes (errno is stale there).
    virtual bool isRetryableRead(int result);
    // True when sendGather may be used: a stored frame then goes out without being copied
    // behind its sizes. Otherwise (TLS, where every write is a record) sendMsg builds one
    // contiguous frame in the send buffer.
    virtual bool canGather() const { return false; }
    // Writes the parts in order with one call; returns what send would.
    virtual int sendGather(const iovec* parts, int count);

    // Messages longer than this are LZ4-compressed ("/Transport/CompressionLimit").
    long compressionLimit;
    // The LZ4 block of the frame being read; grows with the data that arrives, never shrinks.
    std::vector<uint8_t> receiveBuffer;
    // Small messages cost one receive call for the frame sizes and the message together,
    // often several messages; an idle connection keeps only a small read-ahead. The reader's
    // alone.
    ReadAheadReader readAhead;
    // The writer's LZ4 state, made on the first compression and reset cheaply for each
    // message (a fresh state costs a 16 KiB clear, more than compressing a short message).
    struct Lz4StateFree {
        void operator()(LZ4_stream_u* state) const;
    };
    std::unique_ptr<LZ4_stream_u, Lz4StateFree> compressor;
    // Data that does not compress (already compressed or encrypted) fails every attempt, and
    // each failed attempt costs about as much as sending the message. After a run of
    // failures (or of attempts that saved next to nothing) the sender skips the attempt for a
    // number of messages, twice as many each time the next attempt fails too; one that
    // compresses well ends the pauses. Whoever holds the turn to send.
    unsigned compressionFailures = 0;
    unsigned compressionSkipsLeft = 0;
    unsigned compressionPause = kFirstCompressionPause;
    wxString host;
    int port;
    bool tls;
    ConnectionFlags* connection = nullptr;
    Application* application;
    // What the peer's bytes make us log (corrupt frames, its disconnects), on the reader and
    // writer threads.
    RateLimitedLog peerLog;
    std::array<uint8_t, 16> transportId{};

private:
    enum class ReadPhase { Size, Data };

    MsgPtr readStored(uint32_t uncompressedSize);
    MsgPtr readCompressed(uint32_t compressedSize, uint32_t uncompressedSize);
    // Reads count bytes into receiveBuffer, growing it as they arrive.
    int receiveGrowing(size_t count);
    bool payloadLengthMatches(const MsgHeader* message, uint32_t compressedSize, uint32_t uncompressedSize);
    // The lines of the ends that need no error code, for one direction.
    struct EndLines {
        const char* graceful;
        const char* abrupt;
        const char* socketClosed;
        const char* closed;
    };
    static const EndLines kReadEnds;
    static const EndLines kWriteEnds;

    // The ends that need no error code (the peer's close or reset, our own close), logged
    // once: true when the failure was one of them and needs no further line.
    bool reportedEnd(int result, int savedErrno, bool otherThreadFinished, const EndLines& lines);
    void reportReadFailure(int result, int savedErrno, ReadPhase phase);
    void reportWriteFailure(int result, int savedErrno);
    // Each writes every byte, advancing over partial writes: positive when all is out, else
    // the failing call's result with its errno in savedErrno.
    int writeContiguous(const uint8_t* data, size_t length, int& savedErrno);
    int writeGathered(iovec* parts, int count, int& savedErrno);
    // LZ4 block of length bytes into out (capacity bytes); 0 when it does not fit.
    int compress(const uint8_t* data, size_t length, uint8_t* out, size_t capacity);
    // Whether to try compressing the next long message, and what came of the try.
    bool compressionWorthTrying();
    void noteCompression(bool shrank);
    uint16_t connectionId() const { return connection ? connection->connectionId : 0; }
    void noteWriteProgress()
    {
        if (connection)
            connection->noteWriteProgress();
    }
};
