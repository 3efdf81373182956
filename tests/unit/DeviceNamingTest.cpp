// The device settings that go to a device's server (nickname, ignore) and the port names kept
// in a connection's record.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceUseFixture.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/IgnoreDevicePayload.h"
#include "app/payloads/SetDeviceNicknamePayload.h"

namespace {

// Wraps a payload in a thread event of the given id, in the form the application's handlers are
// called with.
template <class T>
wxThreadEvent eventWith(int id, const T& payload)
{
    wxThreadEvent event(wxEVT_THREAD, id);
    event.SetPayload(payload);
    return event;
}

// Connection 1 has announced device 5 (with a serial) and device 6 (without).
class DeviceNaming : public DeviceUseFixture {
protected:
    void SetUp() override
    {
        DeviceUseFixture::SetUp();
        bindApplication({EVT_CONNECTION_STATE, EVT_DEVICE_STATE});
        connect(connection(1, "hub1"));
        // Device 5 carries a serial and device 6 none, so the rename cases can tell whether a
        // serial is sent.
        DeviceEvent withSerial = device(1, 5, 0x01, 0, 0x1234, 0x5678);
        withSerial.deviceSerial = "SN-5";
        announce(withSerial);
        announce(device(1, 6, 0x01, 0, 0x0781, 0x5581));
    }

    // Runs one rename through the handler and returns the nickname requests it posted, an empty
    // list when it posted none.
    std::vector<SetDeviceNicknamePayload> rename(uint32_t address, uint16_t connectionId, const wxString& nickname)
    {
        BusRecorder bus({EVT_SET_DEVICE_NICKNAME});
        wxThreadEvent event = eventWith(EVT_RENAME_DEVICE, AddressConnIdStringPayload(address, connectionId, nickname));
        app().handleRenameDevice(event);
        dispatchPending();
        return bus.payloads<SetDeviceNicknamePayload>(EVT_SET_DEVICE_NICKNAME);
    }
};

TEST_F(DeviceNaming, ARenameGoesToTheServerWithTheDevicesIdentity)
{
    // The serial is sent only when QualifyNicknameBySerial is 1 and the device has one; if the
    // setting is absent or 0, an empty serial is sent. In every row, vendor and product ids come
    // from the device's announcement.
    struct Case {
        const char* qualify;  // "/General/QualifyNicknameBySerial"; null: absent
        uint32_t address;
        uint16_t idVendor, idProduct;
        const char* serialSent;
    } cases[] = {
        {nullptr, 5, 0x1234, 0x5678, ""},
        {"0", 5, 0x1234, 0x5678, ""},
        {"1", 5, 0x1234, 0x5678, "SN-5"},
        {"1", 6, 0x0781, 0x5581, ""},
    };
    for (const Case& c : cases) {
        // Removed before each row, so the row without the setting sees no value left by the one
        // before.
        app().config.lock()->DeleteEntry("/General/QualifyNicknameBySerial");
        if (c.qualify)
            setConfig("/General/QualifyNicknameBySerial", c.qualify);
        auto sent = rename(c.address, 1, L"K\u00fcche");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].address, c.address);
        EXPECT_EQ(sent[0].connectionId, 1);
        EXPECT_EQ(sent[0].idVendor, c.idVendor);
        EXPECT_EQ(sent[0].idProduct, c.idProduct);
        EXPECT_EQ(sent[0].deviceSerial, c.serialSent);
        EXPECT_EQ(sent[0].nickname, L"K\u00fcche");
    }
}

TEST_F(DeviceNaming, ARenameOfAnUnknownDeviceOrConnectionSendsNothing)
{
    // Address 7 was never announced on connection 1, and connection 2 does not exist, so neither
    // rename posts a request.
    EXPECT_TRUE(rename(7, 1, "x").empty());
    EXPECT_TRUE(rename(5, 2, "x").empty());
}

TEST_F(DeviceNaming, AnIgnoreRequestIsPassedOnUnchanged)
{
    BusRecorder bus({EVT_PERFORM_IGNORE_DEVICE});
    wxThreadEvent event = eventWith(EVT_IGNORE_DEVICE, IgnoreDevicePayload(0x0781, 0x5581, 9, "4C53", true));
    app().handleIgnoreDevice(event);
    dispatchPending();
    auto sent = bus.payloads<IgnoreDevicePayload>(EVT_PERFORM_IGNORE_DEVICE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].idVendor, 0x0781);
    EXPECT_EQ(sent[0].idProduct, 0x5581);
    EXPECT_EQ(sent[0].connectionId, 9);
    EXPECT_EQ(sent[0].deviceSerial, "4C53");
    EXPECT_TRUE(sent[0].qualifyBySerial);
}

TEST_F(DeviceNaming, PortNamesAreKeptPerAddressTheLatestWinning)
{
    auto store = [&](uint32_t address, uint16_t connectionId, const wxString& name) {
        wxThreadEvent event = eventWith(EVT_COM_PORT_NAME, AddressConnIdStringPayload(address, connectionId, name));
        app().handleComPortName(event);
        // Others (the control server's reports) may want the name too.
        EXPECT_TRUE(event.GetSkipped());
    };
    store(5, 1, "ttyUSB0");
    store(5, 1, "ttyUSB3");
    store(99, 1, "ttyACM0");  // no such device: stored all the same
    store(5, 2, "ttyS9");     // no such connection: nowhere to keep it
    store(6, 1, wxString('x', 256));
    store(6, 1, wxString('y', 255));
    auto records = app().connections.lock();
    const auto& names = records.find(1)->comPortNames;
    // Three addresses remain: 5 with its later name, 99, and 6 with its 255-character name; the
    // name sent to connection 2 was kept nowhere.
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(names.at(5), "ttyUSB3");
    EXPECT_EQ(names.at(99), "ttyACM0");
    EXPECT_EQ(names.at(6), wxString('y', 255));
    // The unknown connection gained no record from the name sent to it.
    EXPECT_EQ(records.find(2), nullptr);
}

} // namespace
