#pragma once

// The application object with a configuration in memory and the device-use handlers bound, for
// tests that drive the handlers through the event bus on the test thread (the main thread).

#include <cstdint>
#include <initializer_list>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <wx/fileconf.h>
#include <wx/sstream.h>

#include "BusRecorder.h"
#include "CapturingDriver.h"
#include "DeviceUseHandlers.h"
#include "TestSupport.h"
#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/payloads/ConnectionEvent.h"
#include "app/payloads/DeviceEvent.h"
#include "driver/ClientDriver.h"

class DeviceUseFixture : public ::testing::Test {
protected:
    // A fresh application object per test, so that no script, delayed use or record of one
    // test reaches the next. Made before the members of a derived fixture, which may hold it.
    DeviceUseFixture() { current() = std::make_unique<LocalApplication>(static_cast<wxAppConsole*>(wxTheApp)); }
    ~DeviceUseFixture() override { current().reset(); }

    static LocalApplication& app() { return *current(); }
    static std::unique_ptr<LocalApplication>& current()
    {
        static std::unique_ptr<LocalApplication> application;
        return application;
    }

    // Every handler of the device-use Parts.
    void bindAllDeviceUse();

    void SetUp() override
    {
        LocalApplication& a = app();
        wxStringInputStream empty("");
        a.config.adopt(std::make_unique<wxFileConfig>(empty));
        a.qualifyByName = true;
        a.qualifyByInterface = false;
        a.adminMode = false;
        a.daemon = false;
    }

    // A driver a test made (debug mode, a use request) goes with the test: it holds the
    // driver's socket name, which the next driver needs.
    void TearDown() override
    {
        bindings.unbindAll();
        app().scriptRunner.stop(std::chrono::milliseconds(500));
        app().delayedEvents.stop();
        dispatchPending();
        ClientDriver* made = app().clientDriver.exchange(nullptr);
        if (made != &driver)
            delete made;
    }

    // Dispatches until pred holds or the time is up; true when it holds.
    template <class Pred>
    static bool dispatchUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(kPatienceMs))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            dispatchPending();
            if (pred())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Binds the application's handlers of these ids (with the members Part of each id).
    void bindApplication(std::initializer_list<int> ids);

    static ConnectionEvent connection(uint16_t id, const wxString& name, int state = 3)
    {
        ConnectionEvent c;
        c.connectionId = id;
        c.serverName = name;
        c.serverSerial = "SER-" + name;
        c.hostname = name.Lower();
        c.host = "127.0.0.1";
        c.port = 17602;
        c.state = state;
        c.uuid.fill(uint8_t(0x10 + id));
        return c;
    }

    // A device of connection connectionId; bound says who uses it: 0 nobody, 1 this client,
    // 2 another client.
    static DeviceEvent device(uint16_t connectionId, uint32_t address, uint8_t state = 0x01, int bound = 0,
                              uint16_t idVendor = 0x046d, uint16_t idProduct = 0xc52b)
    {
        DeviceEvent d;
        d.connectionId = connectionId;
        d.address = address;
        d.state = state;
        d.idVendor = idVendor;
        d.idProduct = idProduct;
        d.product = wxString::Format("Widget %u", unsigned(address));
        d.connectionUUID.fill(uint8_t(0x10 + connectionId));
        if (bound == 1)
            d.boundConnectionUUID = d.connectionUUID;
        else if (bound == 2)
            d.boundConnectionUUID.fill(0xEE);
        return d;
    }

    static void post(int id) { postEvent(id); }
    template <class T>
    static void post(int id, const T& payload)
    {
        postEvent(id, payload);
    }

    static void connect(const ConnectionEvent& c)
    {
        postEvent(EVT_CONNECTION_STATE, c);
        dispatchPending();
    }
    static void announce(const DeviceEvent& d)
    {
        postEvent(EVT_DEVICE_STATE, d);
        dispatchPending();
    }

    // Addresses of the devices in the record of a connection, in list order.
    static std::vector<uint32_t> addresses(uint16_t connectionId)
    {
        LocalApplication& a = app();
        auto records = a.connections.lock();
        std::vector<uint32_t> out;
        if (ConnectionState* record = records.find(connectionId))
            for (const DeviceEvent& d : record->devices)
                out.push_back(d.address);
        return out;
    }

    static wxString config(const wxString& key)
    {
        wxString value;
        return app().readConfigString(key, value) ? value : wxString("<missing>");
    }
    static void setConfig(const wxString& key, const wxString& value) { app().writeConfigString(key, value); }

    // A driver for tests that need one but no kernel: app().clientDriver = &driver.
    CapturingDriver driver;
    EventBindings bindings;
};

inline void DeviceUseFixture::bindApplication(std::initializer_list<int> ids)
{
    bindDeviceUseHandlers(bindings, app(), ids);
}

inline void DeviceUseFixture::bindAllDeviceUse()
{
    bindApplication({EVT_CONNECTION_STATE, EVT_DEVICE_STATE, EVT_USE_DEVICE, EVT_BIND_ACK, EVT_DEVICE_BOUND,
                     EVT_UNBIND_ACK, EVT_PRESAVE_DEVICE_PASSWORD, EVT_CUSTOM_EVENT, EVT_STORE_CLIENT_EVENT_SCRIPT,
                     EVT_POWER_CYCLE_PORT, EVT_CLEAR_AUTO_USE, EVT_TOGGLE_AUTO_USE_ALL, EVT_TOGGLE_AUTO_USE_HUB,
                     EVT_TOGGLE_AUTO_USE_DEVICE_PORT, EVT_TOGGLE_AUTO_USE_DEVICE, EVT_TOGGLE_AUTO_USE_PORT,
                     EVT_AUTO_USE_DEVICE_PORT_REQUEST, EVT_AUTO_USE_DEVICE_REQUEST, EVT_AUTO_USE_PORT_REQUEST,
                     EVT_AUTO_USE_HUB_REQUEST, EVT_STOP_USING_DEVICE, EVT_STOP_USING_ALL, EVT_STOP_USING_ALL_LOCAL});
}
