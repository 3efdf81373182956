#pragma once

// The application object with a configuration in memory and the device-use handlers bound, for
// tests that drive the handlers through the event bus on the test thread (the main thread).

#include <cstdint>
#include <initializer_list>
#include <memory>

#include <gtest/gtest.h>
#include <wx/fileconf.h>
#include <wx/sstream.h>

#include "BusRecorder.h"
#include "TestSupport.h"
#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/payloads/ConnectionEvent.h"
#include "app/payloads/DeviceEvent.h"
#include "driver/ClientDriver.h"

class DeviceUseFixture : public ::testing::Test {
protected:
    static LocalApplication& app()
    {
        static LocalApplication* application = new LocalApplication(static_cast<wxAppConsole*>(wxTheApp));
        return *application;
    }

    void SetUp() override
    {
        LocalApplication& a = app();
        {
            wxMutexLocker lock(a.connectionsLock);
            a.connections.clear();
            a.waitingDevices.clear();
            a.kickedDevices.clear();
            a.pendingPresavedPasswords.clear();
        }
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
        dispatchPending();
        delete app().clientDriver.exchange(nullptr);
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
        wxMutexLocker lock(a.connectionsLock);
        std::vector<uint32_t> out;
        if (ConnectionState* record = a.findRecordLocked(connectionId))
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

    EventBindings bindings;
};

inline void DeviceUseFixture::bindApplication(std::initializer_list<int> ids)
{
    using L = LocalApplication;
    struct Row {
        int id;
        void (L::*handler)(wxThreadEvent&);
    };
    static const Row rows[] = {
        {EVT_CONNECTION_STATE, &L::handleConnectionEvent},
        {EVT_DEVICE_STATE, &L::handleDeviceEvent},
    };
    for (int id : ids)
        for (const Row& row : rows)
            if (row.id == id)
                bindings.bind(row.id, row.handler, &app());
}
