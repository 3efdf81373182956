// Fuzz target for one control request through the dispatcher: the bytes are decoded as the
// channels decode a request, handed over by a channel thread, and the command (keyword,
// fields, device addresses and host texts) runs on this thread, the main one, against a
// client with four connections and their devices. Two of the servers share a name and a host
// name, one name holds a "/", one device has no product text. The events the commands post
// reach the application's connection records and its auto-use and stop-using-all handlers;
// nothing runs a script, talks to a server or attaches a device.
//
// Properties: every request gets its answer; none leaves a pending request or a waiter
// behind; no request changes what the servers told about their connections and devices.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include <wx/fileconf.h>
#include <wx/sstream.h>

#include "FuzzApplication.h"
#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/payloads/ConnectionEvent.h"
#include "app/payloads/DeviceEvent.h"
#include "driver/ClientDriver.h"
#include "ipc/ControlRequest.h"
#include "ipc/IPCServer.h"
#include "unit/DeviceUseHandlers.h"
#include "unit/TestSupport.h"

namespace {

// Present, so that USE gets as far as its waiter; the use itself is never handled.
class IdleDriver : public ClientDriver {
public:
    void driverTxPut(MsgPtr, uint16_t) override {}
    size_t attachedDeviceCount() override { return 0; }
};

class ChannelFreeServer : public IPCServer {
public:
    explicit ChannelFreeServer(LocalApplication* application) : IPCServer(application, false) {}
    bool start() override { return true; }

protected:
    void connectionThreadRoutine() override {}
};

ConnectionEvent connection(uint16_t id, const wxString& name, const wxString& hostname)
{
    ConnectionEvent c;
    c.connectionId = id;
    c.serverName = name;
    c.serverSerial = wxString::Format("SER-%u", unsigned(id));
    c.hostname = hostname;
    c.interfaceName = "eth0";
    c.host = "127.0.0.1";
    c.port = 17602;
    c.state = 3;
    c.uuid.fill(uint8_t(0x10 + id));
    return c;
}

DeviceEvent device(uint16_t connectionId, uint32_t address, uint8_t state, bool ours, const wxString& product)
{
    DeviceEvent d;
    d.connectionId = connectionId;
    d.address = address;
    d.state = state;
    d.idVendor = 0x046d;
    d.idProduct = uint16_t(0xc52b + address);
    d.product = product;
    d.connectionUUID.fill(uint8_t(0x10 + connectionId));
    if (ours)
        d.boundConnectionUUID = d.connectionUUID;
    return d;
}

// What the servers told, as the records hold it.
wxString recordsText(LocalApplication& application)
{
    auto records = application.connections.lock();
    wxString text;
    for (const auto& [id, record] : records.all()) {
        text << id << ':' << record->connection->serverName << ':' << record->connection->hostname;
        for (const DeviceEvent& d : record->devices)
            text << ',' << d.address << '/' << int(d.state) << '/' << d.product << '/' << d.nickname;
        text << ';';
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    initialiseFuzzApplication();
    // A fresh client per input, so that one input's configuration or records never meet the
    // next one's.
    LocalApplication application(static_cast<wxAppConsole*>(wxTheApp));
    wxStringInputStream empty("");
    application.config.adopt(std::make_unique<wxFileConfig>(empty));
    application.qualifyByName = true;
    IdleDriver driver;
    application.clientDriver = &driver;
    // The handlers the commands reach that neither run scripts nor need a server.
    EventBindings bindings;
    bindDeviceUseHandlers(bindings, application,
                          {EVT_CONNECTION_STATE, EVT_DEVICE_STATE, EVT_CLEAR_AUTO_USE, EVT_TOGGLE_AUTO_USE_ALL,
                           EVT_TOGGLE_AUTO_USE_HUB, EVT_TOGGLE_AUTO_USE_DEVICE_PORT, EVT_TOGGLE_AUTO_USE_DEVICE,
                           EVT_TOGGLE_AUTO_USE_PORT, EVT_AUTO_USE_DEVICE_PORT_REQUEST, EVT_AUTO_USE_DEVICE_REQUEST,
                           EVT_AUTO_USE_PORT_REQUEST, EVT_AUTO_USE_HUB_REQUEST, EVT_STOP_USING_ALL,
                           EVT_STOP_USING_ALL_LOCAL});
    ChannelFreeServer server(&application);
    server.setListenTimeout(std::chrono::milliseconds(0));

    postEvent(EVT_CONNECTION_STATE, connection(1, "Alpha", "alpha"));
    postEvent(EVT_CONNECTION_STATE, connection(2, "Beta", "shared"));
    postEvent(EVT_CONNECTION_STATE, connection(3, "Beta", "shared"));
    postEvent(EVT_CONNECTION_STATE, connection(4, "a/b", "x.y"));
    postEvent(EVT_DEVICE_STATE, device(1, 7, 0x01, false, "Widget"));
    postEvent(EVT_DEVICE_STATE, device(1, 8, 0x03, true, "Disk"));
    postEvent(EVT_DEVICE_STATE, device(2, 7, 0x01, false, ""));
    postEvent(EVT_DEVICE_STATE, device(3, 1, 0x03, false, "Taken"));
    postEvent(EVT_DEVICE_STATE, device(4, 65535, 0x01, false, "Edge"));
    dispatchPending();
    const wxString recordsBefore = recordsText(application);

    const wxString request = ControlRequest::decode(reinterpret_cast<const char*>(data), size);
    std::atomic<bool> answered{false};
    std::thread channel([&] {
        server.processRequest(request);
        answered = true;
    });
    while (!answered) {
        dispatchPending();
        std::this_thread::yield();
    }
    channel.join();
    dispatchPending();

    if (server.pendingCount() != 0 || server.waiterCount() != 0)
        std::abort();
    if (recordsText(application) != recordsBefore)
        std::abort();
    server.stop();
    application.delayedEvents.stop();
    application.scriptRunner.stop(std::chrono::milliseconds(0));
    application.clientDriver = nullptr;
    return 0;
}
