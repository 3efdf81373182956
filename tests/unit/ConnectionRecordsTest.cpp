// The per-connection records and device lists, kept from connection snapshots and device reports.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "DeviceUseFixture.h"
#include "app/ConnectionRecords.h"

namespace {

class ConnectionRecordsTest : public DeviceUseFixture {
protected:
    void SetUp() override
    {
        DeviceUseFixture::SetUp();
        bindApplication({EVT_CONNECTION_STATE, EVT_DEVICE_STATE});
    }
};

TEST_F(ConnectionRecordsTest, DeviceListFollowsReportsInFirstAnnouncementOrder)
{
    connect(connection(1, "Hub"));
    announce(device(1, 7));
    announce(device(1, 3));
    announce(device(1, 7, 0x03, 1));  // changed: keeps its place, every field replaced
    announce(device(1, 9, 0x02));     // in use but not present: still listed
    EXPECT_EQ(addresses(1), (std::vector<uint32_t>{7, 3, 9}));
    {
        auto records = app().connections.lock();
        ASSERT_NE(records.findDevice(7, 1), nullptr);
        EXPECT_EQ(records.findDevice(7, 1)->state, 0x03);
        records.find(1)->comPortNames[3] = "ttyUSB0";
    }
    announce(device(1, 3, 0));  // withdrawn: gone with its port name
    announce(device(1, 3, 0));  // a second withdrawal changes nothing
    announce(device(1, 4, 0));  // never announced: nothing
    EXPECT_EQ(addresses(1), (std::vector<uint32_t>{7, 9}));
    auto records = app().connections.lock();
    EXPECT_TRUE(records.find(1)->comPortNames.empty());
}

TEST_F(ConnectionRecordsTest, ReportsWithoutRecordAreDroppedAndSnapshotsKeepTheDevices)
{
    announce(device(2, 1));  // before the connection's first live snapshot
    EXPECT_TRUE(addresses(2).empty());
    connect(connection(2, "Hub", 4));
    announce(device(2, 1));
    connect(connection(2, "Renamed", 3));  // a new snapshot keeps the device list
    EXPECT_EQ(addresses(2), (std::vector<uint32_t>{1}));
    {
        auto records = app().connections.lock();
        EXPECT_EQ(records.find(2)->connection->serverName, "Renamed");
    }
    connect(connection(2, "Renamed", 8));
    announce(device(2, 5));  // after the close
    {
        auto records = app().connections.lock();
        EXPECT_EQ(records.find(2), nullptr);
    }
    connect(connection(2, "Next", 1));  // the id given to a new connection starts empty
    EXPECT_TRUE(addresses(2).empty());
}

TEST_F(ConnectionRecordsTest, ClosingAConnectionPurgesItsEntriesOfTheThreeLists)
{
    connect(connection(1, "A"));
    connect(connection(2, "B"));
    {
        auto records = app().connections.lock();
        records.waitingDevices() = {{1, 1}, {2, 2}, {1, 1}};
        records.kickedDevices() = {{3, 1}, {3, 2}};
        records.pendingPresavedPasswords() = {{1, 1, "x"}, {1, 2, "y"}};
    }
    connect(connection(1, "A", 8));
    connect(connection(9, "never seen", 8));  // no record: only the purge, of nothing
    auto records = app().connections.lock();
    EXPECT_EQ(records.waitingDevices(), (std::vector<QualifiedAddressPayload>{{2, 2}}));
    EXPECT_EQ(records.kickedDevices(), (std::vector<QualifiedAddressPayload>{{3, 2}}));
    ASSERT_EQ(records.pendingPresavedPasswords().size(), 1u);
    EXPECT_EQ(records.pendingPresavedPasswords()[0].connectionId, 2);
}

// Every list a device can be in, filled for two connections side by side, the devices at the
// lowest and the highest address: closing one leaves nothing of it and all of the other.
TEST(ConnectionRecordsTypeTest, ClosingAConnectionForgetsItInEveryList)
{
    ConnectionRecords connections;
    const uint32_t addresses[] = {0, 7, UINT32_MAX};
    const auto now = std::chrono::steady_clock::now();
    auto fill = [&](ConnectionRecords::Locked& records, uint16_t id) {
        ConnectionEvent snapshot;
        snapshot.connectionId = id;
        records.open(snapshot);
        for (uint32_t address : addresses) {
            const QualifiedAddressPayload device(address, id);
            records.waitingDevices().push_back(device);
            records.kickedDevices().push_back(device);
            records.pendingPresavedPasswords().push_back({address, id, "pw"});
            records.presavedPasswordsSent().push_back(device);
            records.rejectedPresavedPasswords().push_back(device);
            records.markUseOutstanding(address, id);
            records.reuseBackoff().bound(ConnectionRecords::deviceKey(address, id), now);
        }
    };
    // What the records still hold of one connection, list by list.
    auto heldOf = [&](ConnectionRecords::Locked& records, uint16_t id) {
        auto count = [&](const auto& list) {
            return std::count_if(list.begin(), list.end(), [&](const auto& entry) { return entry.connectionId == id; });
        };
        long outstanding = 0, backedOff = 0;
        for (uint32_t address : addresses) {
            outstanding += records.useOutstanding(address, id, std::chrono::hours(1));
            // A device still known to the backoff counts as lost when announced free now.
            backedOff += records.reuseBackoff().beforeReuse(ConnectionRecords::deviceKey(address, id), now).lost;
        }
        return std::vector<long>{records.find(id) != nullptr, count(records.waitingDevices()),
                                 count(records.kickedDevices()), count(records.pendingPresavedPasswords()),
                                 count(records.presavedPasswordsSent()), count(records.rejectedPresavedPasswords()),
                                 outstanding, backedOff};
    };
    auto records = connections.lock();
    ASSERT_TRUE(records.ok());
    fill(records, 1);
    fill(records, 2);
    fill(records, 3);
    records.close(2);
    EXPECT_EQ(heldOf(records, 2), std::vector<long>(8, 0));
    for (uint16_t id : {1, 3})
        EXPECT_EQ(heldOf(records, id), (std::vector<long>{1, 3, 3, 3, 3, 3, 3, 3})) << id;
    EXPECT_EQ(records.all().size(), 2u);
}

TEST_F(ConnectionRecordsTest, AServerCannotGrowItsDeviceListWithoutEnd)
{
    connect(connection(1, "Flood"));
    const uint32_t limit = uint32_t(ConnectionRecords::kMaxDevicesPerConnection);
    for (uint32_t address = 1; address <= limit + 100; ++address)
        postEvent(EVT_DEVICE_STATE, device(1, address));
    dispatchPending();
    EXPECT_EQ(addresses(1).size(), limit);
    // Known devices still change and leave; a freed place takes the next new device.
    announce(device(1, 1, 0));
    announce(device(1, limit + 200));
    EXPECT_EQ(addresses(1).back(), limit + 200);
    EXPECT_EQ(addresses(1).size(), limit);
}

TEST_F(ConnectionRecordsTest, PayloadOfAnotherClassIsNotRead)
{
    postEvent(EVT_CONNECTION_STATE, device(1, 1));
    postEvent(EVT_DEVICE_STATE, connection(1, "X"));
    dispatchPending();
    auto records = app().connections.lock();
    EXPECT_TRUE(records.all().empty());
}

} // namespace
