// Payloads travel by value: a copy (the event's, a handler's) owns what the class owns and
// shares only the plain pointers, which no copy ever frees.

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <wx/thread.h>

#include "TestSupport.h"
#include "app/EventBus.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/ConnectionState.h"
#include "app/payloads/DeviceEvent.h"
#include "app/payloads/EncryptedRequest.h"
#include "app/payloads/GetPasswordPayload.h"
#include "app/payloads/LookupStateChangePayload.h"
#include "app/payloads/MessageBoxEvent.h"
#include "app/payloads/RemoteExecResponse.h"
#include "app/payloads/StartServerAdminPayload.h"
#include "app/payloads/StringPayload.h"

namespace {

// The one event id used here: sendOverBus binds the handler and posts the event under it, which is
// what routes each posted payload to BusTrip::take.
constexpr int kTestId = 1002;

// Sends a payload over the bus and hands back what a handler copies out of the event.
template <class T>
struct BusTrip {
    // One entry per handled event, appended even when takePayload refused, so a test can see what
    // a refused copy-out leaves behind.
    std::vector<T> received;
    // Runs parallel to received: entry i is takePayload's result for the i-th handled event.
    std::vector<bool> accepted;
    void take(wxThreadEvent& event)
    {
        // Default-built, so a refused copy-out leaves a default T; CopyOutChecksTheClass relies on
        // its empty string.
        T payload;
        accepted.push_back(takePayload(event, payload));
        received.push_back(payload);
    }
};

// Takes ownership of the payload so that it can destroy the original after posting. Anything the
// handler reads must then come from the copy the event carries.
template <class T, class P>
BusTrip<T> sendOverBus(std::unique_ptr<P> payload)
{
    BusTrip<T> trip;
    EventBindings bindings;
    bindings.bind(kTestId, &BusTrip<T>::take, &trip);
    postEvent(kTestId, *payload);
    // The poster's object is gone before the handler runs.
    payload.reset();
    // Runs the queued handler on this thread; trip.received is filled only from here on.
    dispatchPending();
    return trip;
}

// A fixed pattern that starts at 1, not 0: i = 0, 1, 2 give 1, 8, 15, and i = 37 gives 260, which
// wraps to 4. Flipping byte 0 with 0xff turns 1 into 0xfe, so the change is always visible.
std::vector<uint8_t> heapBytes(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

// For lengths 0, 1 and 4096, a payload is built from heap bytes that are then freed. It is
// copy-constructed and copy-assigned, and its source is altered and destroyed. Each copy must
// still hold the original bytes, including the one sent over the bus.
template <class T>
void expectIndependentCopies(std::function<std::unique_ptr<T>(const uint8_t*, uint32_t)> make)
{
    for (uint32_t length : {0u, 1u, 4096u}) {
        auto bytes = std::make_unique<std::vector<uint8_t>>(heapBytes(length));
        // The snapshot is taken before the bytes are freed, so the comparisons below never read
        // freed memory.
        const std::vector<uint8_t> expected = *bytes;
        auto source = make(bytes->data(), length);
        // The caller keeps what it passed in.
        bytes.reset();
        ASSERT_EQ(source->data, expected);
        EXPECT_EQ(source->length(), length);

        auto copied = std::make_unique<T>(*source);
        T assigned;
        assigned = *source;
        // Length 0 has no byte to flip. Otherwise a copy sharing the source's buffer would show
        // 0xfe at index 0 instead of 1.
        if (length > 0)
            source->data[0] ^= 0xff;
        // A copy that shared storage with the source would now hold freed memory, which the
        // comparisons below would read.
        source.reset();
        EXPECT_EQ(copied->data, expected);
        EXPECT_EQ(assigned.data, expected);

        auto trip = sendOverBus<T>(std::move(copied));
        ASSERT_EQ(trip.received.size(), 1u);
        EXPECT_TRUE(trip.accepted[0]);
        EXPECT_EQ(trip.received[0].data, expected);
        EXPECT_EQ(trip.received[0].length(), length);
    }
}

// The extra constructor arguments (7, "hub") are not checked here; only the bytes and the length
// are compared.
TEST(PayloadCopy, BufferPayloadsOwnTheirBytes)
{
    expectIndependentCopies<RemoteExecResponse>(
        [](const uint8_t* b, uint32_t n) { return std::make_unique<RemoteExecResponse>(b, n); });
    expectIndependentCopies<EncryptedRequest>(
        [](const uint8_t* b, uint32_t n) { return std::make_unique<EncryptedRequest>(b, n, 7); });
    expectIndependentCopies<StartServerAdminPayload>(
        [](const uint8_t* b, uint32_t n) { return std::make_unique<StartServerAdminPayload>(b, n, 7, "hub"); });
}

TEST(PayloadCopy, ALookupPayloadNeverDeletesItsTransport)
{
    // Not a heap object: any delete of this pointer by a payload copy aborts the test (and is
    // reported by the address sanitizer as a bad free).
    alignas(64) static unsigned char transportStandIn[256];
    // Every byte is set to 0x5a so that the last loop can detect any write through either pointer.
    std::memset(transportStandIn, 0x5a, sizeof transportStandIn);
    auto* transport = reinterpret_cast<Transport*>(transportStandIn);
    // A second pointer into the same buffer, 128 bytes on, so that both fields point at distinct
    // non-heap addresses.
    auto* service = reinterpret_cast<LookupService*>(transportStandIn + 128);
    {
        // The original, the copy and the assigned payload are all destroyed at this block's
        // closing brace, which is where a delete of the pointer would happen.
        LookupStateChangePayload original(transport, service, "SERIAL");
        LookupStateChangePayload copy(original);
        LookupStateChangePayload assigned;
        assigned = copy;
        EXPECT_EQ(assigned.transport, transport);
    }
    auto trip = sendOverBus<LookupStateChangePayload>(
        std::make_unique<LookupStateChangePayload>(transport, service, "SERIAL"));
    ASSERT_EQ(trip.received.size(), 1u);
    EXPECT_EQ(trip.received[0].transport, transport);
    EXPECT_EQ(trip.received[0].service, service);
    EXPECT_EQ(trip.received[0].serverSerial, "SERIAL");
    // The handler's copy is destroyed before the bytes are checked, so its destructor is covered
    // too.
    trip.received.clear();
    for (unsigned char byte : transportStandIn)
        ASSERT_EQ(byte, 0x5a);
}

// The copies also share the waiter's hold on those objects, so that they outlive a waiter that
// gave up for as long as any copy is left.
TEST(PayloadCopy, APasswordRequestCopySharesTheWaitersObjects)
{
    wxMutex mutex;
    wxCondition condition(mutex);
    bool done = false;
    wxString password = "unchanged";
    // The weak_ptr lets the test see when the last owner of keeper goes away.
    auto keeper = std::make_shared<int>(0);
    std::weak_ptr<int> held = keeper;
    // keeper is moved in, so from here on only payload objects own it.
    auto trip = sendOverBus<GetPasswordPayload>(
        std::make_unique<GetPasswordPayload>("prompt", &mutex, &condition, &done, &password, std::move(keeper)));
    ASSERT_EQ(trip.received.size(), 1u);
    const GetPasswordPayload& copy = trip.received[0];
    EXPECT_EQ(copy.mutex, &mutex);
    EXPECT_EQ(copy.condition, &condition);
    EXPECT_EQ(copy.done, &done);
    EXPECT_EQ(copy.password, &password);
    EXPECT_EQ(copy.keeper, held.lock());
    trip.received.clear();
    // Once the handler's copy is gone, no other copy (the poster's or the event's) still holds
    // keeper.
    EXPECT_TRUE(held.expired());
    EXPECT_FALSE(done);
    EXPECT_EQ(password, "unchanged");
    // TryLock succeeds only if no copy left the mutex locked; done and password show that no copy
    // wrote through its pointers.
    EXPECT_EQ(mutex.TryLock(), wxMUTEX_NO_ERROR);
    mutex.Unlock();
}

TEST(PayloadCopy, RecordCopiesHaveTheirOwnTexts)
{
    DeviceEvent device;
    device.vendor = "ACME";
    device.nickname = "scanner";
    device.connectionUUID.fill(0x11);
    DeviceEvent copy(device);
    copy.vendor += " Corp";
    copy.nickname.clear();
    copy.connectionUUID[0] = 0;
    EXPECT_EQ(device.vendor, "ACME");
    EXPECT_EQ(device.nickname, "scanner");
    EXPECT_EQ(device.connectionUUID[0], 0x11);

    ConnectionState empty;
    EXPECT_EQ(empty.connection, nullptr);
    // A filled record (with a connection, a copied device and a port name under key 5) is built
    // and destroyed.
    auto record = std::make_unique<ConnectionState>();
    record->connection = std::make_unique<ConnectionEvent>();
    record->devices.push_back(device);
    record->comPortNames[5] = "/dev/ttyUSB0";
    record.reset();
}

TEST(PayloadCopy, MessageBoxStyleTravelsUnchanged)
{
    // The values include zero, -1 and INT32_MAX, so the sign and the high bits must come through
    // unchanged.
    for (int32_t style : {0x204, 0x104, 0x804, 0, -1, 0x7fffffff}) {
        auto trip = sendOverBus<MessageBoxEvent>(std::make_unique<MessageBoxEvent>("text %s", style));
        ASSERT_EQ(trip.received.size(), 1u);
        EXPECT_EQ(trip.received[0].style, style);
        // The %s stays as written: no formatting is applied to the message on the way.
        EXPECT_EQ(trip.received[0].message, "text %s");
    }
}

TEST(PayloadCopy, CopyOutChecksTheClass)
{
    auto good = sendOverBus<AddressConnIdStringPayload>(std::make_unique<AddressConnIdStringPayload>(5, 1, "pw"));
    ASSERT_EQ(good.received.size(), 1u);
    EXPECT_TRUE(good.accepted[0]);
    EXPECT_EQ(good.received[0].address, 5u);
    EXPECT_EQ(good.received[0].connectionId, 1);
    EXPECT_EQ(good.received[0].string, "pw");

    // Another class under the same id: the handler gets nothing read from it.
    auto wrong = sendOverBus<AddressConnIdStringPayload>(std::make_unique<StringPayload>("not it"));
    ASSERT_EQ(wrong.received.size(), 1u);
    EXPECT_FALSE(wrong.accepted[0]);
    EXPECT_EQ(wrong.received[0].string, "");
}

} // namespace
