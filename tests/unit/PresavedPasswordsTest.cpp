// Saved device passwords: pairs found and removed by the whole device name, stored only after a
// successful bind, commas refused.

#include "DeviceUseFixture.h"
#include "LogCapture.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/BindAckEvent.h"

namespace {

// Stored as one comma-separated list of name,password pairs, where a name is the connection's
// qualifier, a dot and the device address, as in srvA.12.
const char* const kKey = "/General/PresavedPasswords";

class PresavedPasswordsTest : public DeviceUseFixture {
protected:
    // Device 12 sits on connection 1 (srvA) and device 3 on connection 2 (srvB), which gives the
    // names srvA.12 and srvB.3 used in the stored strings.
    void SetUp() override
    {
        DeviceUseFixture::SetUp();
        bindAllDeviceUse();
        connect(connection(1, "srvA"));
        connect(connection(2, "srvB"));
        announce(device(1, 12));
        announce(device(2, 3));
    }
    static void presave(uint32_t address, uint16_t connectionId, const wxString& password)
    {
        // Dispatching before returning means the event has been handled when the test checks the
        // config.
        post(EVT_PRESAVE_DEVICE_PASSWORD, AddressConnIdStringPayload(address, connectionId, password));
        dispatchPending();
    }
    static void bound(uint32_t address, uint16_t connectionId)
    {
        // Result 0 is the successful bind; the test below shows a nonzero result leaves the
        // password pending.
        post(EVT_BIND_ACK, BindAckEvent(address, connectionId, 0));
        dispatchPending();
    }
    static wxString find(uint32_t address, uint16_t connectionId)
    {
        return app().findPresavedPassword(address, connectionId);
    }
};

TEST_F(PresavedPasswordsTest, FoundByTheWholeDeviceName)
{
    struct Case {
        const char* stored;
        uint32_t address;
        uint16_t connectionId;
        const char* expected;
    } cases[] = {
        {"srvA.12,pw1,srvB.3,pw2", 3, 2, "pw2"},
        {"srvA.12,pw1,srvB.3,pw2", 12, 2, ""},
        {"xsrvA.12,other,srvA.12,mine", 12, 1, "mine"},  // a name ending in the device's name
        {"srvB.3,srvA.12,srvA.12,mine", 12, 1, "mine"},  // a password equal to the device's name
        {"srvA.12,first,srvA.12,second", 12, 1, "first"},
        {"srvA.12", 12, 1, ""},
        {",srvA.12,x", 12, 1, ""},  // a leading comma shifts the pairs
        {"srvA.12,a,", 12, 1, "a"},
        {"", 12, 1, ""},
    };
    for (const Case& c : cases) {
        setConfig(kKey, c.stored);
        EXPECT_EQ(find(c.address, c.connectionId), c.expected) << c.stored;
    }
    // Connection 9 was never connected, so there is no qualifier to build a name from.
    EXPECT_EQ(find(12, 9), "");  // no record: no qualifier
}

TEST_F(PresavedPasswordsTest, StoredOnlyAfterASuccessfulBindLastOneWins)
{
    presave(12, 1, "one");
    presave(12, 1, "two");
    // A presave alone writes nothing; the second call replaced the pending "one".
    EXPECT_EQ(config(kKey), "<missing>");
    post(EVT_BIND_ACK, BindAckEvent(12, 1, 1));  // a failure leaves it pending
    dispatchPending();
    EXPECT_EQ(config(kKey), "<missing>");
    bound(12, 1);
    EXPECT_EQ(config(kKey), "srvA.12,two");
    presave(3, 2, "b");
    bound(3, 2);
    // New pairs are appended in the order their binds succeeded.
    EXPECT_EQ(config(kKey), "srvA.12,two,srvB.3,b");
    // The pair is already there: nothing written, the pending entry dropped.
    presave(3, 2, "b");
    bound(3, 2);
    EXPECT_EQ(config(kKey), "srvA.12,two,srvB.3,b");
    // A new password the server accepted replaces the device's old one.
    presave(12, 1, "three");
    bound(12, 1);
    EXPECT_EQ(config(kKey), "srvA.12,three,srvB.3,b");
    EXPECT_EQ(find(12, 1), "three");
    auto records = app().connections.lock();
    EXPECT_TRUE(records.pendingPresavedPasswords().empty());
}

TEST_F(PresavedPasswordsTest, EmptyQualifierStoresNothing)
{
    // A connection whose qualifier is empty: a bind on it stores nothing and drops the pending
    // entry.
    connect(connection(3, ""));
    announce(device(3, 1));
    presave(1, 3, "pw");
    bound(1, 3);
    EXPECT_EQ(config(kKey), "<missing>");
    auto records = app().connections.lock();
    EXPECT_TRUE(records.pendingPresavedPasswords().empty());
}

TEST_F(PresavedPasswordsTest, RemovalByEmptyPassword)
{
    struct Case {
        const char* stored;
        uint32_t address;
        uint16_t connectionId;
        const char* expected;
    } cases[] = {
        {"srvA.12,pw1,srvB.3,pw2", 12, 1, "srvB.3,pw2"},
        {"srvA.12,pw1,srvB.3,pw2", 3, 2, "srvA.12,pw1"},
        {"srvA.12,pw1", 12, 1, ""},
        {"xsrvA.12,keep,srvA.12,go", 12, 1, "xsrvA.12,keep"},
        {"srvB.3,srvA.12,srvA.12,go", 12, 1, "srvB.3,srvA.12"},
        {"srvB.3,pw2", 12, 1, "srvB.3,pw2"},
    };
    for (const Case& c : cases) {
        setConfig(kKey, c.stored);
        presave(c.address, c.connectionId, "");
        EXPECT_EQ(config(kKey), c.expected) << c.stored;
    }
    presave(12, 1, "pending");
    // Address 0 on connection 0 with an empty password is expected to clear both the saved list
    // and the pending entries.
    presave(0, 0, "");
    EXPECT_EQ(config(kKey), "");
    auto records = app().connections.lock();
    EXPECT_TRUE(records.pendingPresavedPasswords().empty());
}

TEST_F(PresavedPasswordsTest, CommaInPasswordRefusedAndNeverLogged)
{
    LogCapture capture;
    presave(12, 1, "a,b");
    bound(12, 1);
    EXPECT_EQ(config(kKey), "<missing>");
    auto texts = capture.texts();
    ASSERT_EQ(texts.size(), 1u);
    // The log line names the device and the connection but not the refused password.
    EXPECT_EQ(texts[0], "Password for device 12 on connection 1 refused: a saved password may not contain a comma");
}

} // namespace
