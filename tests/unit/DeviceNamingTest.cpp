// The device settings that go to a device's server (nickname, ignore) and the port names kept
// in a connection's record.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BusRecorder.h"
#include "TestApplication.h"
#include "TestSupport.h"
#include "app/EventIds.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/IgnoreDevicePayload.h"
#include "app/payloads/SetDeviceNicknamePayload.h"

namespace {

DeviceEvent device(uint32_t address, uint16_t idVendor, uint16_t idProduct, const wxString& serial)
{
    DeviceEvent d;
    d.address = address;
    d.idVendor = idVendor;
    d.idProduct = idProduct;
    d.deviceSerial = serial;
    return d;
}

template <class T>
wxThreadEvent eventWith(int id, const T& payload)
{
    wxThreadEvent event(wxEVT_THREAD, id);
    event.SetPayload(payload);
    return event;
}

// Connection 1 holds devices 5 (with a serial) and 6 (without), in that order, and a second
// announcement of 5 that must never be the one used.
struct NamingFixture {
    TestRecords records;
    NamingFixture()
    {
        ConnectionState& state = records.addConnection(1, "hub1");
        state.devices = {device(5, 0x1234, 0x5678, "SN-5"), device(6, 0x0781, 0x5581, ""),
                         device(5, 0xAAAA, 0xBBBB, "LATER")};
    }
    LocalApplication& app() { return records.application(); }

    std::vector<SetDeviceNicknamePayload> rename(uint32_t address, uint16_t connectionId, const wxString& nickname)
    {
        BusRecorder bus({EVT_SET_DEVICE_NICKNAME});
        wxThreadEvent event = eventWith(EVT_RENAME_DEVICE, AddressConnIdStringPayload(address, connectionId, nickname));
        app().handleRenameDevice(event);
        dispatchPending();
        return bus.payloads<SetDeviceNicknamePayload>(EVT_SET_DEVICE_NICKNAME);
    }
};

TEST(DeviceNaming, ARenameGoesToTheServerWithTheDevicesIdentity)
{
    NamingFixture f;
    struct Case {
        const char* qualify;  // "/General/QualifyNicknameBySerial"; null: absent
        uint32_t address;
        const char* serialSent;
    } cases[] = {
        {nullptr, 5, ""}, {"0", 5, ""}, {"1", 5, "SN-5"}, {"1", 6, ""},
    };
    for (const Case& c : cases) {
        f.app().config.lock()->DeleteEntry("/General/QualifyNicknameBySerial");
        if (c.qualify)
            f.app().writeConfigString("/General/QualifyNicknameBySerial", c.qualify);
        auto sent = f.rename(c.address, 1, "K\u00fcche");
        ASSERT_EQ(sent.size(), 1u);
        const DeviceEvent& d = c.address == 5 ? device(5, 0x1234, 0x5678, "") : device(6, 0x0781, 0x5581, "");
        EXPECT_EQ(sent[0].address, c.address);
        EXPECT_EQ(sent[0].connectionId, 1);
        EXPECT_EQ(sent[0].idVendor, d.idVendor);
        EXPECT_EQ(sent[0].idProduct, d.idProduct);
        EXPECT_EQ(sent[0].deviceSerial, c.serialSent);
        EXPECT_EQ(sent[0].nickname, "K\u00fcche");
    }
}

TEST(DeviceNaming, ARenameOfAnUnknownDeviceOrConnectionSendsNothing)
{
    NamingFixture f;
    EXPECT_TRUE(f.rename(7, 1, "x").empty());
    EXPECT_TRUE(f.rename(5, 2, "x").empty());
}

TEST(DeviceNaming, AnIgnoreRequestIsPassedOnUnchanged)
{
    NamingFixture f;
    BusRecorder bus({EVT_PERFORM_IGNORE_DEVICE});
    IgnoreDevicePayload request(0x0781, 0x5581, 9, "4C53", true);
    wxThreadEvent event = eventWith(EVT_IGNORE_DEVICE, request);
    f.app().handleIgnoreDevice(event);
    dispatchPending();
    auto sent = bus.payloads<IgnoreDevicePayload>(EVT_PERFORM_IGNORE_DEVICE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].idVendor, 0x0781);
    EXPECT_EQ(sent[0].idProduct, 0x5581);
    EXPECT_EQ(sent[0].connectionId, 9);
    EXPECT_EQ(sent[0].deviceSerial, "4C53");
    EXPECT_TRUE(sent[0].qualifyBySerial);
}

TEST(DeviceNaming, PortNamesAreKeptPerAddressTheLatestWinning)
{
    NamingFixture f;
    auto store = [&](uint32_t address, uint16_t connectionId, const wxString& name) {
        wxThreadEvent event = eventWith(EVT_COM_PORT_NAME, AddressConnIdStringPayload(address, connectionId, name));
        f.app().handleComPortName(event);
        // Others (the control server's reports) may want the name too.
        EXPECT_TRUE(event.GetSkipped());
    };
    store(5, 1, "ttyUSB0");
    store(5, 1, "ttyUSB3");
    store(99, 1, "ttyACM0");  // no such device: stored all the same
    store(5, 2, "ttyS9");     // no such connection: nowhere to keep it
    store(6, 1, wxString('x', 256));
    store(6, 1, wxString('y', 255));
    wxMutexLocker lock(f.app().connectionsLock);
    const auto& names = f.app().connections.at(1)->comPortNames;
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(names.at(5), "ttyUSB3");
    EXPECT_EQ(names.at(99), "ttyACM0");
    EXPECT_EQ(names.at(6), wxString('y', 255));
    EXPECT_EQ(f.app().connections.count(2), 0u);
}

} // namespace
