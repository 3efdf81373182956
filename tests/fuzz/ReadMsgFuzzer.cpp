// Fuzz target for reading frames: the input's first byte chooses how many bytes each read
// hands out (0: as many as asked), the rest is the byte stream from the peer. Every message
// that comes out must be whole and must survive being framed again and read back unchanged.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzApplication.h"
#include "unit/MemoryTransport.h"

namespace {

void roundTrip(const MsgHeader* message)
{
    const size_t length = msgTotalLength(message);
    MsgPtr copy(static_cast<MsgHeader*>(std::malloc(length)));
    std::memcpy(copy.get(), message, length);
    MemoryTransport sender;
    std::vector<uint8_t> sendBuffer;
    if (!sender.sendMsg(copy, sendBuffer))
        std::abort();
    MemoryTransport receiver;
    receiver.input = sender.output;
    MsgPtr back = receiver.readMsg();
    if (!back || msgTotalLength(back.get()) != length || std::memcmp(back.get(), message, length) != 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static DiscardingLog* log = [] {
        auto* target = new DiscardingLog;
        delete wxLog::SetActiveTarget(target);
        return target;
    }();
    (void)log;
    if (size == 0)
        return 0;
    MemoryTransport transport;
    transport.readChunk = data[0] == 0 ? static_cast<size_t>(-1) : data[0];
    transport.input.assign(data + 1, data + size);
    while (MsgPtr message = transport.readMsg()) {
        if (msgTotalLength(message.get()) < kMsgHeaderSize || msgTotalLength(message.get()) > kMaxFrameSize)
            std::abort();
        roundTrip(message.get());
    }
    return 0;
}
