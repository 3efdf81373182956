// Fuzz target for the handlers of a server's messages: a session after an accepted hello. The
// input's first byte chooses whether the server passes USB Attached SCSI through (bit 0); the
// rest is the byte stream from the server, read with the real framing from an in-memory
// transport. Each message goes to the protocol handler's dispatch, and the application's
// events run after each one, so device announcements reach the mass-storage record that later
// control-transfer replies consult. Whatever reaches the client driver is read in full, so a
// block shorter than its payloadLength shows up under the address sanitizer.

#include <cstdint>
#include <cstdlib>

#include "FuzzApplication.h"
#include "unit/MemoryTransport.h"
#include "unit/ProtocolHandlerFixture.h"

namespace {

class ReadingDriver : public ClientDriver {
public:
    void driverTxPut(MsgPtr message, uint16_t connectionId) override
    {
        const auto* bytes = reinterpret_cast<const volatile uint8_t*>(message.get());
        uint8_t sum = 0;
        for (size_t i = 0; i < msgTotalLength(message.get()); ++i)
            sum = static_cast<uint8_t>(sum + bytes[i]);
        checksum = static_cast<uint8_t>(checksum + sum + connectionId);
        if (message->type == MSG_ISO_TRANSFER_COMPACT_ACK || msgTotalLength(message.get()) > kMaxFrameSize)
            std::abort();
    }
    size_t attachedDeviceCount() override { return 0; }
    uint8_t checksum = 0;
};

constexpr int kMaxMessagesPerInput = 256;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    initialiseFuzzApplication();
    if (size == 0)
        return 0;
    ServerHello hello = ProtocolHandlerFixture::defaultHello();
    hello.uaspSupported = data[0] & 0x01;
    ProtocolHandlerFixture session(7, hello);
    ReadingDriver driver;
    session.useDriver(&driver);

    MemoryTransport stream;
    stream.input.assign(data + 1, data + size);
    for (int i = 0; i < kMaxMessagesPerInput; ++i) {
        MsgPtr message = stream.readMsg();
        if (!message)
            break;
        session.deliver(std::move(message));
    }
    return 0;
}
