#pragma once

// What the control channel targets share: the bytes a local client sends, made from a fuzz
// input, and the channel's answer to the hand-over, which echoes the request.
//
// Input: byte 0 is the size of the client's first eight writes (0: the body in one write),
// which the channel reads one by one, so its reader meets every split; the rest of the body
// follows in one more write. Byte 1 from 0xE0 on puts (byte 1 - 0xDF) blocks of 4,096 'a'
// before the body, in a write of their own, so that a short input can make a request longer
// than any channel takes. The rest is the body.

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <wx/string.h>

#include "app/Utf8Text.h"
#include "ipc/ChannelStop.h"
#include "ipc/ControlRequest.h"
#include "ipc/IpcPaths.h"
#include "unit/TempFiles.h"

struct ClientBytes {
    std::vector<std::string> writes;

    std::string all() const
    {
        std::string bytes;
        for (const std::string& write : writes)
            bytes += write;
        return bytes;
    }
};

inline ClientBytes clientBytesOf(const uint8_t* data, size_t size)
{
    constexpr size_t kSplitWrites = 8;
    ClientBytes bytes;
    const size_t writeSize = size > 0 ? data[0] : 0;
    if (size > 1 && data[1] >= 0xE0)
        bytes.writes.emplace_back(size_t{data[1] - 0xDFu} * 4096, 'a');
    const std::string body = size > 2 ? std::string(reinterpret_cast<const char*>(data) + 2, size - 2) : std::string();
    size_t at = 0;
    for (size_t split = 0; writeSize > 0 && split < kSplitWrites && at < body.size(); ++split, at += writeSize)
        bytes.writes.push_back(body.substr(at, writeSize));
    if (at < body.size())
        bytes.writes.push_back(body.substr(at));
    return bytes;
}

// The hand-over of the channels under test: the request back as the answer, so the client
// sees what was handed over.
inline std::string echoRequest(const wxString& request)
{
    return toUtf8(request);
}

// The answer to request bytes as the channel hands them over.
inline std::string echoOf(const std::string& requestBytes)
{
    return echoRequest(ControlRequest::decode(requestBytes.data(), requestBytes.size()));
}

// A channel that neither answers nor ends the connection in this time has hung: a finding.
constexpr auto kHangLimit = std::chrono::seconds(10);

[[noreturn]] inline void hung(const char* what)
{
    std::fprintf(stderr, "control channel hung: %s\n", what);
    std::abort();
}

// A client that got another answer than the hand-over gave: a finding.
inline void requireAnswer(const std::string& got, const std::string& expected)
{
    if (got == expected)
        return;
    std::fprintf(stderr, "control channel answered %zu bytes, expected %zu\n", got.size(), expected.size());
    std::abort();
}

// The parts of a channel under test: its files in a folder of this process's own, its stop, and
// the echo as its hand-over. A client's write to a channel that has stopped reading fails
// rather than ending the process.
template <class Channel>
struct ChannelParts {
    ChannelParts()
    {
        ::signal(SIGPIPE, SIG_IGN);
        if (!stop.open())
            std::abort();
    }
    void raiseStop()
    {
        stopping = true;
        stop.raise();
    }

    TempDir directory;
    const IpcChannelPaths paths{directory.file("request"), directory.file("response"), directory.file("socket")};
    ChannelStop stop;
    std::atomic<bool> stopping{false};
    Channel channel{echoRequest, paths, stop, stopping};
};

// What an ioctl (FIONREAD on a pipe, SIOCOUTQ on a socket) counts as not yet read on fd.
inline int unreadBytes(int fd, unsigned long request)
{
    int count = 0;
    return ::ioctl(fd, request, &count) == 0 ? count : 0;
}

// False when the channel stopped taking the bytes (the targets ignore SIGPIPE, so writing to a
// reader that has gone fails).
inline bool writeAll(int fd, const std::string& bytes)
{
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t done = ::write(fd, bytes.data() + written, bytes.size() - written);
        // libFuzzer's timer signal cuts a write that waits for room.
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        written += static_cast<size_t>(done);
    }
    return true;
}

// What came back on fd until its end or until size bytes came. A response pipe has a writer
// per answer: there, an end before anything came is the last answer's writer going away, which
// the control client waits through.
inline std::string readBack(int fd, size_t size, bool responsePipe)
{
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    char chunk[4096];
    while (answer.size() < size) {
        if (std::chrono::steady_clock::now() > deadline)
            hung("no answer, and no end");
        struct pollfd entry = {fd, POLLIN, 0};
        // Nothing yet, or a signal cut the wait.
        if (::poll(&entry, 1, 100) <= 0)
            continue;
        const ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, size - answer.size()));
        if (got > 0)
            answer.append(chunk, static_cast<size_t>(got));
        else if (got == 0 && responsePipe && answer.empty())
            sched_yield();
        // A socket channel that closes while what this end sent is still unread resets the
        // connection; its answer was read before.
        else if (got == 0 || errno == ECONNRESET)
            break;
    }
    return answer;
}

// Until taken() holds or fd has something to read (the channel answered, or ended a
// connection); yields to the channel's thread in between. False when fd had something first.
template <typename Taken>
bool waitUntilTaken(int fd, Taken taken)
{
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (!taken()) {
        struct pollfd entry = {fd, POLLIN, 0};
        if (::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN))
            return false;
        if (std::chrono::steady_clock::now() > deadline)
            hung("bytes written were not read");
        sched_yield();
    }
    return true;
}
