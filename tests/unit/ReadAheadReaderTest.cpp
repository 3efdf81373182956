// The read-ahead shared by the server's and the kernel's sockets, over a real socket pair:
// how many receive calls which pieces cost, how large the read-ahead gets, and how a stream
// that ends or fails mid-piece is told.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "SocketPair.h"
#include "net/ReadAheadReader.h"
#include "peers/SocketIo.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One receive call as the reader made it. The length is what it asked for. A true ahead means a
// read-ahead into the reader's own buffer, and false means a direct receive into the caller's
// memory.
struct Call {
    size_t length;
    bool ahead;
    bool operator==(const Call& other) const { return length == other.length && ahead == other.ahead; }
};

// Lets gtest print a Call when a recorded call list differs from the expected one, as {length,
// ahead} or {length, direct}.
std::ostream& operator<<(std::ostream& out, const Call& call)
{
    return out << "{" << call.length << (call.ahead ? ", ahead}" : ", direct}");
}

// The near end is read through the reader, every receive call recorded; the far end is the
// peer that writes.
struct Stream {
    // Fails the running test at once if the far end could not take all the bytes.
    void write(const Bytes& bytes) { ASSERT_TRUE(peer::writeAll(pair.far.get(), bytes.data(), bytes.size())); }

    auto receive()
    {
        // A read-ahead passes flags 0, so it takes whatever the socket already holds, up to
        // length, and several pieces can come in one call. A direct receive passes MSG_WAITALL, so
        // it waits for the whole length unless the stream ends or fails first. Each call is
        // recorded before it is made.
        return [this](void* into, size_t length, bool ahead) -> long {
            calls.push_back({length, ahead});
            return ::recv(pair.near.get(), into, length, ahead ? 0 : MSG_WAITALL);
        };
    }

    // Sizes out to count zeroed bytes and returns how many the reader delivered. That is fewer
    // than count only when the stream ended or a receive failed.
    size_t read(Bytes& out, size_t count)
    {
        out.assign(count, 0);
        return reader.read(out.data(), count, receive());
    }

    SocketPair pair;
    ReadAheadReader reader;
    std::vector<Call> calls;
};

// Byte i is seed + 7·i modulo 256, so seed 2 gives 2, 9, 16 and on. Pieces made with different
// seeds differ, and a byte taken from the wrong place shows up in the comparison.
Bytes pattern(size_t count, uint8_t seed)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

constexpr size_t kFirst = ReadAheadReader::kFirstSize;
constexpr size_t kLargest = ReadAheadReader::kLargestSize;

} // namespace

TEST(ReadAheadReader, NothingIsAllocatedBeforeTheFirstRead)
{
    ReadAheadReader reader;
    // A reader that has never read holds no buffer.
    EXPECT_EQ(reader.bufferSize(), 0u);
}

TEST(ReadAheadReader, SmallPiecesThatArrivedTogetherCostOneReceive)
{
    Stream stream;
    Bytes sent;
    for (uint8_t i = 0; i < 10; ++i)
        sent = concat({sent, pattern(40, i)});
    stream.write(sent);
    Bytes piece;
    for (uint8_t i = 0; i < 10; ++i) {
        ASSERT_EQ(stream.read(piece, 40), 40u);
        EXPECT_EQ(piece, pattern(40, i));
    }
    // Ten 40-byte pieces, 400 bytes in all, were waiting together. The first read-ahead took them
    // all, and the other nine reads came from the buffer.
    EXPECT_EQ(stream.calls, (std::vector<Call>{{kFirst, true}}));
    // The buffer stays at its first size because that one receive did not fill it.
    EXPECT_EQ(stream.reader.bufferSize(), kFirst);
}

TEST(ReadAheadReader, ALargePieceGoesStraightToTheCallerAfterWhatWasReadAhead)
{
    Stream stream;
    const Bytes head = pattern(8, 1);
    const Bytes body = pattern(40000, 2);
    stream.write(concat({head, body}));
    Bytes piece;
    ASSERT_EQ(stream.read(piece, head.size()), head.size());
    EXPECT_EQ(piece, head);
    ASSERT_EQ(stream.read(piece, body.size()), body.size());
    EXPECT_EQ(piece, body);
    // The 8-byte head costs one read-ahead of kFirst bytes, which also brings in the body's first
    // kFirst − 8 bytes. The rest of the body, 40000 − (kFirst − 8) bytes, goes to the caller in
    // one direct receive and does not pass through the buffer.
    EXPECT_EQ(stream.calls, (std::vector<Call>{{kFirst, true}, {body.size() - (kFirst - head.size()), false}}));
}

// With more waiting than the read-ahead holds, each receive fills it and the next is twice as
// large, up to the largest size and no further.
TEST(ReadAheadReader, TheReadAheadGrowsOnlyWhileReceivesFillIt)
{
    Stream stream;
    const Bytes sent = pattern(150 * 1024, 3);
    stream.write(sent);
    Bytes received;
    Bytes piece;
    while (received.size() < sent.size()) {
        // Reads of at most 100 bytes keep every receive a read-ahead. The last read asks only for
        // what is left, so no receive waits for bytes that were never sent.
        const size_t count = std::min<size_t>(100, sent.size() - received.size());
        ASSERT_EQ(stream.read(piece, count), count);
        received.insert(received.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(received, sent);
    const std::vector<Call> expected = {{kFirst, true},     {2 * kFirst, true}, {4 * kFirst, true},
                                        {8 * kFirst, true}, {kLargest, true},   {kLargest, true}};
    EXPECT_EQ(stream.calls, expected);
    EXPECT_EQ(stream.reader.bufferSize(), kLargest);
}

TEST(ReadAheadReader, AStreamThatEndsMidPieceGivesWhatArrivedAndTheEnd)
{
    struct Case {
        const char* name;
        size_t sent;
        size_t asked;
    };
    const Case cases[] = {
        {"nothing at all", 0, 10},
        {"a small piece cut short", 3, 10},
        {"a large piece cut short", 50000, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream stream;
        const Bytes sent = pattern(c.sent, 4);
        stream.write(sent);
        // Closing the writing end makes a receive that finds nothing left return 0.
        stream.pair.far.reset();
        Bytes piece;
        // Whatever arrived is handed over, 0, 3 or 50000 bytes, even though more was asked for.
        ASSERT_EQ(stream.read(piece, c.asked), c.sent);
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), piece.begin()));
        // lastResult 0 marks the end of the stream, unlike the -1 a failed receive leaves in the
        // next test.
        EXPECT_EQ(stream.reader.lastResult(), 0);
    }
}

TEST(ReadAheadReader, AFailedReceiveIsHandedBackWithItsError)
{
    ReadAheadReader reader;
    uint8_t piece[16];
    // This receive never touches a socket: it sets errno and returns -1.
    const size_t got = reader.read(piece, sizeof piece, [](void*, size_t, bool) -> long {
        errno = ECONNRESET;
        return -1;
    });
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(reader.lastResult(), -1);
    // errno still holds the receive's error after the reader returns, so the caller can tell why
    // it failed.
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(ReadAheadReader, SkipDropsBufferedAndUnbufferedBytesAlike)
{
    Stream stream;
    const Bytes first = pattern(20, 5);
    const Bytes dropped = pattern(10000, 6);
    const Bytes last = pattern(5, 7);
    stream.write(concat({first, dropped, last}));
    Bytes piece;
    ASSERT_EQ(stream.read(piece, first.size()), first.size());
    // After the 20-byte read, the read-ahead already holds the first part of the 10000 bytes to
    // drop. skip discards those from the buffer and drops the rest through further receives, and
    // it reports the whole 10000.
    ASSERT_EQ(stream.reader.skip(dropped.size(), stream.receive()), dropped.size());
    ASSERT_EQ(stream.read(piece, last.size()), last.size());
    EXPECT_EQ(piece, last);
    stream.pair.far.reset();
    // With the writer closed and no bytes left, skip drops nothing and reports 0.
    EXPECT_EQ(stream.reader.skip(1, stream.receive()), 0u);
}
