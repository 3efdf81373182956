// Fuzz target for the pipe channel's framing: the input is what a local client writes into the
// request pipe (ChannelClient.h), read by the real channel on its own thread, in pipes of this
// process's own; the hand-over echoes the request.
//
// Properties: the request handed over is the first line with its line end, cut at 65,534
// bytes, or all the writer sent before it closed; its answer comes back whole with the end
// mark 0x01; a writer that sent nothing gets no answer. The client stops writing after the
// line, as a client writes one request and closes.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "ChannelClient.h"
#include "FuzzApplication.h"
#include "app/UniqueFd.h"
#include "ipc/PipeChannel.h"

namespace {

constexpr size_t kMaxPipeRequest = 65534;

class PipeChannelUnderTest : ChannelParts<PipeChannel> {
public:
    PipeChannelUnderTest()
    {
        if (!channel.create() || !channel.openFirstRequest())
            std::abort();
        thread = std::thread([this] { channel.serve(); });
    }
    ~PipeChannelUnderTest()
    {
        raiseStop();
        thread.join();
    }

    // The client's bytes into the request pipe, and what came back through the response pipe.
    std::string exchange(const ClientBytes& bytes, size_t answerSize)
    {
        // Open before the request, as the channel gives up on an answer nobody waits for.
        UniqueFd response(::open(paths.responsePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        // Opening a FIFO to write waits for its reader, and libFuzzer's timer signal can cut that.
        int requestFd;
        do
            requestFd = ::open(paths.requestPath.c_str(), O_WRONLY | O_CLOEXEC);
        while (requestFd < 0 && errno == EINTR);
        UniqueFd request(requestFd);
        if (!response.valid() || !request.valid())
            std::abort();
        for (const std::string& part : bytes.writes) {
            if (!writeAll(request.get(), part) || part.find('\n') != std::string::npos ||
                !waitUntilTaken(response.get(), [&] { return unreadBytes(request.get(), FIONREAD) == 0; }))
                break;
        }
        request.reset();
        return readBack(response.get(), answerSize, true);
    }

private:
    std::thread thread;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    initialiseFuzzApplication();
    static PipeChannelUnderTest pipes;
    const ClientBytes bytes = clientBytesOf(data, size);
    const std::string sent = bytes.all();
    const size_t lineEnd = sent.find('\n');
    const std::string line = sent.substr(0, std::min(lineEnd == std::string::npos ? sent.size() : lineEnd + 1,
                                                     kMaxPipeRequest));
    const std::string expected = line.empty() ? std::string() : echoOf(line) + '\x01';
    requireAnswer(pipes.exchange(bytes, expected.size()), expected);
    wxLog::FlushActive();
    return 0;
}
