/*
 * Reads and writes framed messages over a plain socket or a TLS layer, with optional LZ4
 * compression. readMsg reads the 8-byte size header and checks it, then hands off to readStored or
 * readCompressed; both pull bytes through recvExactly, which drains readAhead through the
 * subclass's recv, recvAvailable or recvSSL. sendMsg chooses between a compressed and a stored
 * frame using compressionLimit and an adaptive back-off, then writes the frame from one buffer or
 * as gathered parts. Read and write failures both go through reportedEnd, which stays silent once
 * the other thread has finished or the connection was closed here. The reader owns receiveBuffer
 * and readAhead; the writer owns compressor and the compression counters.
 */
#include "net/Transport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <lz4.h>
#include <wx/log.h>

#include "app/SystemError.h"
#include "app/Application.h"
#include "net/PayloadWriter.h"

namespace {

// Every frame starts with two u32 little-endian sizes: compressedSize at offset 0, then
// uncompressedSize at offset 4.
constexpr size_t kFrameSizesLength = 8;

// Builds the value byte by byte, so the result does not depend on host byte order; bytes 0x10 0x01
// 0x00 0x00 give 272.
uint32_t readLe32(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// Grows a buffer to at least size bytes, keeping its contents; false when memory runs out.
bool growTo(std::vector<uint8_t>& buffer, size_t size)
{
    if (buffer.size() >= size)
        return true;
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The size is cast to unsigned long to match %lu, and the id is widened to int to match %d.
void logOutOfMemory(RateLimitedLog& log, uint16_t connectionId, size_t size)
{
    log.log(wxLOG_Error, "Connection %d could not allocate %lu bytes for a message", int{connectionId},
            static_cast<unsigned long>(size));
}

}  // namespace

// A null application falls back to the same default of 384 without reading any configuration.
Transport::Transport(Application* application, const wxString& host, int port, bool tls)
    : compressionLimit(application ? application->getConfigLong("/Transport/CompressionLimit", 384) : 384),
      host(host),
      port(port),
      tls(tls),
      application(application)
{
}

Transport::~Transport() = default;

void Transport::Lz4StateFree::operator()(LZ4_stream_u* state) const
{
    LZ4_freeStream(state);
}

// Swapping with an empty vector gives the memory back, which clear() would keep as capacity.
void Transport::freeBuffers()
{
    std::vector<uint8_t>().swap(receiveBuffer);
    readAhead.release();
    compressor.reset();
}

bool Transport::isRetryableRead(int /*result*/)
{
    // Under TLS errno does not describe the read, so the base class never retries there.
    return !tls && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The base class has no gathered write; canGather returns false by default, so sendMsg does not
// reach this.
int Transport::sendGather(const iovec* /*parts*/, int /*count*/)
{
    errno = ENOSYS;
    return -1;
}

int Transport::recvExactly(void* buffer, size_t count)
{
    // This lambda is the read-ahead's source. A set readerStop returns 0, so a stopping connection
    // looks like a peer close. Retryable errors loop. ahead selects recvAvailable, so filling the
    // read-ahead never waits for a whole buffer. length is capped at INT_MAX because every call
    // returns int.
    auto receive = [this](uint8_t* into, size_t length, bool ahead) -> long {
        for (;;) {
            if (connection && connection->readerStop.load())
                return 0;
            const size_t want = std::min<size_t>(length, INT_MAX);
            const int got = tls ? recvSSL(into, want) : ahead ? recvAvailable(into, want) : recv(into, want);
            if (got < 0 && isRetryableRead(got))
                continue;
            return got;
        }
    };
    // On a short read, the read-ahead's last recorded result is returned instead of 1.
    if (readAhead.read(buffer, count, receive) == count)
        return 1;
    return static_cast<int>(readAhead.lastResult());
}

MsgPtr Transport::readMsg()
{
    uint8_t sizes[kFrameSizesLength];
    // A result below 1 covers both the peer's close (0) and a failed read (negative).
    const int result = recvExactly(sizes, sizeof sizes);
    if (result < 1) {
        reportReadFailure(result, errno, ReadPhase::Size);
        return nullptr;
    }
    const uint32_t compressedSize = readLe32(sizes);
    const uint32_t uncompressedSize = readLe32(sizes + 4);
    // Rejected before anything is allocated: once the sizes are implausible the stream is out of
    // step and no later frame can be located, so reading ends.
    if (compressedSize > kMaxFrameSize || uncompressedSize > kMaxFrameSize || uncompressedSize < kMsgHeaderSize) {
        peerLog.log(wxLOG_Error, "Data stream corruption, compressedSize=%u, uncompressedSize=%u", compressedSize,
                    uncompressedSize);
        return nullptr;
    }
    // compressedSize 0 marks a stored frame.
    return compressedSize == 0 ? readStored(uncompressedSize) : readCompressed(compressedSize, uncompressedSize);
}

// The message is received straight into the block that is returned. The block starts at the
// announced size only up to kEagerReceiveBytes and then doubles as the bytes arrive.
MsgPtr Transport::readStored(uint32_t uncompressedSize)
{
    // For an announced 5 MiB, the block starts at 1 MiB and grows to 2 MiB, then 4 MiB, then is
    // capped at 5 MiB. A peer that announces a size without sending the bytes ties up at most
    // kEagerReceiveBytes.
    size_t capacity = std::min<size_t>(uncompressedSize, kEagerReceiveBytes);
    MsgPtr message(static_cast<MsgHeader*>(std::malloc(capacity)));
    if (!message) {
        logOutOfMemory(peerLog, connectionId(), capacity);
        return nullptr;
    }
    size_t have = 0;
    for (;;) {
        const int result = recvExactly(reinterpret_cast<uint8_t*>(message.get()) + have, capacity - have);
        if (result < 1) {
            reportReadFailure(result, errno, ReadPhase::Data);
            return nullptr;
        }
        // The first chunk holds the whole header, so a lying payloadLength ends the frame
        // before any more memory is spent on it.
        if (have == 0 && !payloadLengthMatches(message.get(), 0, uncompressedSize))
            return nullptr;
        // A successful recvExactly filled exactly capacity - have bytes, so the block is now full
        // up to capacity.
        have = capacity;
        if (have == uncompressedSize)
            return message;
        capacity = std::min<size_t>(uncompressedSize, capacity * 2);
        // If realloc fails, the old block is untouched and still owned by message, which frees it
        // on return.
        void* grown = std::realloc(message.get(), capacity);
        if (!grown) {
            logOutOfMemory(peerLog, connectionId(), capacity);
            return nullptr;
        }
        // release comes before reset so the unique_ptr does not free the old pointer that realloc
        // has already taken over.
        message.release();
        message.reset(static_cast<MsgHeader*>(grown));
    }
}

MsgPtr Transport::readCompressed(uint32_t compressedSize, uint32_t uncompressedSize)
{
    // A block cannot decode to more than this, so a larger claim is refused before the
    // output is allocated; the decoder has not run, hence its result -1.
    if (uint64_t{uncompressedSize} > kLz4MaxExpansion * compressedSize) {
        peerLog.log(wxLOG_Error, "Message decompression error (%d:%d:%d)", static_cast<int>(uncompressedSize),
                    static_cast<int>(compressedSize), -1);
        return nullptr;
    }
    // The compressed bytes land in receiveBuffer, which is reused from frame to frame.
    const int result = receiveGrowing(compressedSize);
    if (result < 1) {
        reportReadFailure(result, errno, ReadPhase::Data);
        return nullptr;
    }
    // The full output block is allocated only after all the compressed bytes have arrived.
    MsgPtr message(static_cast<MsgHeader*>(std::malloc(uncompressedSize)));
    if (!message) {
        logOutOfMemory(peerLog, connectionId(), uncompressedSize);
        return nullptr;
    }
    const int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(receiveBuffer.data()),
                                            reinterpret_cast<char*>(message.get()), static_cast<int>(compressedSize),
                                            static_cast<int>(uncompressedSize));
    // LZ4_decompress_safe returns a negative value for malformed input; any count other than the
    // announced size counts as corruption.
    if (decoded != static_cast<int>(uncompressedSize)) {
        peerLog.log(wxLOG_Error, "Message decompression error (%d:%d:%d)", static_cast<int>(uncompressedSize),
                    static_cast<int>(compressedSize), decoded);
        return nullptr;
    }
    // The header sits inside the compressed block, so it can only be checked after decoding.
    if (!payloadLengthMatches(message.get(), compressedSize, uncompressedSize))
        return nullptr;
    return message;
}

int Transport::receiveGrowing(size_t count)
{
    // Starts from whichever is larger, the current buffer size or kEagerReceiveBytes, but never
    // beyond count. With an empty buffer and count 3 MiB, the steps are 1 MiB, 2 MiB, then 3 MiB.
    size_t capacity = std::min(count, std::max(receiveBuffer.size(), kEagerReceiveBytes));
    size_t have = 0;
    for (;;) {
        if (!growTo(receiveBuffer, capacity)) {
            logOutOfMemory(peerLog, connectionId(), capacity);
            // errno is set because readCompressed passes errno on to reportReadFailure.
            errno = ENOMEM;
            return -1;
        }
        const int result = recvExactly(receiveBuffer.data() + have, capacity - have);
        if (result < 1)
            return result;
        have = capacity;
        if (have == count)
            return result;
        capacity = std::min(count, capacity * 2);
    }
}

bool Transport::payloadLengthMatches(const MsgHeader* message, uint32_t compressedSize, uint32_t uncompressedSize)
{
    // The sum is taken in 64 bits so a payloadLength near UINT32_MAX cannot wrap around to a
    // matching value.
    if (uint64_t{kMsgHeaderSize} + message->payloadLength == uncompressedSize)
        return true;
    peerLog.log(wxLOG_Error, "Data stream corruption, compressedSize=%u, uncompressedSize=%u", compressedSize,
                uncompressedSize);
    return false;
}

// One literal per line and direction: the peer log limits each format on its own.
const Transport::EndLines Transport::kReadEnds = {
    "Connection %d remotely disconnected gracefully (rx)", "Connection %d remotely disconnected abruptly (rx)",
    "Connection %d socket closed (rx)", "Connection %d closed (rx)"};
const Transport::EndLines Transport::kWriteEnds = {
    "Connection %d remotely disconnected gracefully (tx)", "Connection %d remotely disconnected abruptly (tx)",
    "Connection %d socket closed (tx)", "Connection %d closed (tx)"};

// Returns false only for an errno outside these four cases; the caller then logs the code and its
// text.
bool Transport::reportedEnd(int result, int savedErrno, bool otherThreadFinished, const EndLines& lines)
{
    // Once the other thread has ended, it has already reported why this connection broke; once
    // this client closes the connection, the close says why.
    if (connection && (otherThreadFinished || connection->closedHere.load()))
        return true;
    const int id = connectionId();
    if (result == 0) {
        peerLog.log(wxLOG_Message, lines.graceful, id);
        return true;
    }
    switch (savedErrno) {
    case ECONNRESET:
        peerLog.log(wxLOG_Message, lines.abrupt, id);
        return true;
    case EINTR:
        peerLog.log(wxLOG_Message, lines.socketClosed, id);
        return true;
    case 0:
        peerLog.log(wxLOG_Message, lines.closed, id);
        return true;
    default:
        return false;
    }
}

void Transport::reportReadFailure(int result, int savedErrno, ReadPhase phase)
{
    // The reader checks writerFinished; the writer checks readerFinished in reportWriteFailure.
    if (reportedEnd(result, savedErrno, connection && connection->writerFinished.load(), kReadEnds))
        return;
    const int id = connectionId();
    // Under TLS the number comes from the layer's own error, while the text still comes from
    // savedErrno.
    const int code = tls ? getLastError() : savedErrno;
    if (phase == ReadPhase::Size)
        peerLog.log(wxLOG_Message, "Connection %d receiving msg size didnt complete due to error %d, %s", id, code,
                    systemErrorText(savedErrno));
    else
        peerLog.log(wxLOG_Message, "Connection %d receiving msg data didnt complete due to error %d, %s", id, code,
                    systemErrorText(savedErrno));
}

bool Transport::sendMsg(MsgPtr& message, std::vector<uint8_t>& sendBuffer)
{
    const uint64_t total = msgTotalLength(message.get());
    // Refused before any byte is written. The connection's error flag is set, and true is returned
    // so the writer goes on with the next message.
    if (total > kMaxFrameSize) {
        // Nothing of it has been written, so the stream stays intact: drop this one message.
        if (connection)
            connection->error.store(true);
        wxLogError("Msg too big (%llu bytes) to send!", static_cast<unsigned long long>(total));
        message.reset();
        return true;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(message.get());
    int savedErrno = 0;
    int result = 0;
    bool sent = false;
    // Tried only for messages longer than compressionLimit, outside a back-off pause, and when the
    // send buffer can hold the sizes plus total bytes. Capacity total means a block larger than
    // the message does not fit. For total 4096, an attempt counts as worthwhile only at 3968 bytes
    // or fewer.
    if (static_cast<long long>(total) > compressionLimit && compressionWorthTrying() &&
        growTo(sendBuffer, kFrameSizesLength + total)) {
        // Compressed straight behind the sizes, so the frame goes out as it is.
        const int packed = compress(bytes, total, sendBuffer.data() + kFrameSizesLength, total);
        // Random bytes behind a header of zeros come out a few bytes shorter: as good as a
        // failure, since the attempt cost as much as sending.
        noteCompression(packed > 0 && static_cast<uint64_t>(packed) <= total - total / kWorthwhileSavingDivisor);
        // Even a block that shrank only slightly is sent compressed; noteCompression has already
        // counted it as a failure.
        if (packed > 0) {
            putLe32(sendBuffer.data(), static_cast<uint32_t>(packed));
            putLe32(sendBuffer.data() + 4, static_cast<uint32_t>(total));
            result = writeContiguous(sendBuffer.data(), kFrameSizesLength + packed, savedErrno);
            sent = true;
        }
    }
    if (!sent) {
        uint8_t sizes[kFrameSizesLength];
        putLe32(sizes, 0);
        putLe32(sizes + 4, static_cast<uint32_t>(total));
        // A gathered write sends the message from its own block without copying it behind the
        // sizes.
        if (canGather()) {
            iovec parts[2] = {{sizes, sizeof sizes}, {const_cast<uint8_t*>(bytes), total}};
            result = writeGathered(parts, 2, savedErrno);
        } else if (growTo(sendBuffer, kFrameSizesLength + total)) {
            std::memcpy(sendBuffer.data(), sizes, sizeof sizes);
            std::memcpy(sendBuffer.data() + kFrameSizesLength, bytes, total);
            result = writeContiguous(sendBuffer.data(), kFrameSizesLength + total, savedErrno);
        } else {
            logOutOfMemory(peerLog, connectionId(), kFrameSizesLength + total);
            // Returns false while message still holds the message.
            return false;
        }
    }
    if (result < 1) {
        reportWriteFailure(result, savedErrno);
        return false;
    }
    // The message is released only after all of its bytes are out.
    message.reset();
    return true;
}

bool Transport::compressionWorthTrying()
{
    // When skips are left, this call uses one up and no attempt is made.
    if (compressionSkipsLeft == 0)
        return true;
    --compressionSkipsLeft;
    return false;
}

void Transport::noteCompression(bool shrank)
{
    if (shrank) {
        compressionFailures = 0;
        compressionPause = kFirstCompressionPause;
        return;
    }
    // With a run of 4 and a first pause of 16, the fourth failure in a row skips 16 messages. A
    // failure right after that is the fifth, so 32 are skipped. Later pauses run 64, 128, 256,
    // then stay at 256.
    if (++compressionFailures < kCompressionFailureRun)
        return;
    // The run stays counted: a failure right after the pause starts the next, longer one.
    compressionSkipsLeft = compressionPause;
    compressionPause = std::min(compressionPause * 2, kLongestCompressionPause);
}

int Transport::compress(const uint8_t* data, size_t length, uint8_t* out, size_t capacity)
{
    const auto* source = reinterpret_cast<const char*>(data);
    auto* destination = reinterpret_cast<char*>(out);
    // The stream is created lazily on the first compression. If that allocation fails, the
    // stateless call is used instead.
    if (!compressor)
        compressor.reset(LZ4_createStream());
    if (!compressor)
        return LZ4_compress_default(source, destination, static_cast<int>(length), static_cast<int>(capacity));
    // A reset state has no history, so the block stands alone like one of LZ4_compress_default.
    LZ4_resetStream_fast(compressor.get());
    // Acceleration 1 is LZ4's default speed/ratio setting.
    return LZ4_compress_fast_continue(compressor.get(), source, destination, static_cast<int>(length),
                                      static_cast<int>(capacity), 1);
}

int Transport::writeContiguous(const uint8_t* data, size_t length, int& savedErrno)
{
    while (length > 0) {
        // errno is saved at once, before any later call can overwrite it.
        const int written = tls ? sendSSL(data, length) : send(data, length);
        if (written <= 0) {
            savedErrno = errno;
            return written;
        }
        noteWriteProgress();
        // Taking the minimum keeps a reported count larger than requested from pushing data past
        // the end.
        const size_t advanced = std::min<size_t>(static_cast<size_t>(written), length);
        data += advanced;
        length -= advanced;
    }
    return 1;
}

int Transport::writeGathered(iovec* parts, int count, int& savedErrno)
{
    int first = 0;
    while (first < count) {
        const int written = sendGather(parts + first, count - first);
        if (written <= 0) {
            savedErrno = errno;
            return written;
        }
        noteWriteProgress();
        size_t advanced = static_cast<size_t>(written);
        // Parts of 8 and 100 bytes with 50 written: the first part is consumed, 42 bytes remain
        // advanced, and the second part continues at offset 42 with 58 bytes left.
        while (first < count && advanced >= parts[first].iov_len) {
            advanced -= parts[first].iov_len;
            ++first;
        }
        if (first < count) {
            parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + advanced;
            parts[first].iov_len -= advanced;
        }
    }
    return 1;
}

void Transport::reportWriteFailure(int result, int savedErrno)
{
    if (reportedEnd(result, savedErrno, connection && connection->readerFinished.load(), kWriteEnds))
        return;
    const int id = connectionId();
    peerLog.log(wxLOG_Message, "Connection %d sending msg didnt complete due to error %d, %s", id,
                tls ? getLastError() : savedErrno, systemErrorText(savedErrno));
}

wxString Transport::getPeerAddressString()
{
    sockaddr_storage address;
    std::memset(&address, 0, sizeof address);
    socklen_t length = sizeof address;
    // If the peer name cannot be read, the result is the empty string.
    if (getPeerName(reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return wxString();
    // 64 bytes is more than the longest IPv6 text form of 45 characters plus its terminator.
    char text[64] = {};
    const void* raw = nullptr;
    // Any other address family leaves raw null, so the result is the empty string.
    if (address.ss_family == AF_INET)
        raw = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
    else if (address.ss_family == AF_INET6)
        raw = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    if (!raw || !inet_ntop(address.ss_family, raw, text, sizeof text))
        return wxString();
    return wxString(text);
}
