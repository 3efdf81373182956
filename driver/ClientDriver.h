#pragma once

// The platform-neutral half of the bridge between the server connections and the local USB
// stack. Driver messages (requests the platform side builds from the kernel's USB traffic)
// enter through handleDriverRxMsg and are dispatched by type to a handler that routes them to
// their server; client messages (server replies, bind and unbind acknowledgements) enter
// through takeServerMessage, local notices through driverTxPut, and wait in the transmit queue
// for the platform side's transmit thread (unless the platform side answers a transfer reply
// on the spot). It also owns the table of devices attached on this machine and the table of
// one-byte local addresses.
//
// Threads:
//   main thread       construction, destruction, the five event handlers, stop.
//   receive threads   handleDriverRxMsg and the routing handlers it calls (several at once).
//   transmit thread   takeTxEntry; the platform side's attach and detach.
//   any thread        driverTxPut, driverTxPutWaiting and takeServerMessage (the protocol
//                     handlers' receive threads), compressAddress and the address table, the
//                     device table.
// Locks: the device table's lock is taken alone (a device's own lock inside it); txLock guards
// the transmit queue and is held for one queue operation only; the address table has its own
// lock, taken alone. The connection manager's map lock is taken alone.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include <wx/event.h>
#include <wx/object.h>

#include "app/EventBus.h"
#include "driver/DeviceTable.h"
#include "driver/LocalAddressTable.h"
#include "net/Message.h"

class Application;
class ConnectionManager;

// One entry of the transmit queue: a message for the platform side and the connection it
// came from or belongs to, or a device to end after a failure (detached and given back at its
// server); an entry with neither ends the transmit thread.
struct TxEntry {
    MsgPtr message;
    uint16_t connectionId = 0;
    DevicePtr deviceToEnd;
};

class ClientDriver : public wxObject {
public:
    // Bytes of queued server replies above which driverTxPutWaiting holds its caller back.
    static constexpr size_t kTxQueueByteLimit = 64u << 20;

    ClientDriver(Application* application, ConnectionManager* connectionManager, const std::atomic<bool>* traceMessages);
    ~ClientDriver() override;

    // Platform side. start: false when it cannot run. stop: releases every attached device,
    // ends the transmit thread and closes the platform side, waiting a bounded time for its
    // threads; one still held in a send to a server is joined by the destructor. Idempotent.
    virtual bool start() { return true; }
    virtual void stop() {}
    // Called by a protocol handler just before it asks its server to stop using a device.
    virtual void stopUsingDevice(uint32_t address) { (void)address; }
    virtual void setDebugLevel(wxThreadEvent& event);
    virtual void handleDriverCommand(wxThreadEvent& event);
    // Platform hook for MSG_DRIVER_REQUEST_53; the message is freed.
    virtual bool handleDriverSpecificMsg(MsgPtr message, uint16_t connectionId);

    // Any thread; queues for the transmit thread and takes ownership (a null message is
    // ignored). Never waits: for local notices and the main thread.
    virtual void driverTxPut(MsgPtr message, uint16_t connectionId);
    // The same for server messages: while more than kTxQueueByteLimit bytes wait (the kernel
    // does not keep up), the caller waits, so the server is slowed down by TCP instead of the
    // queue growing. Gives up, freeing the message, once abandon is set or the queue no longer
    // takes entries.
    virtual void driverTxPutWaiting(MsgPtr message, uint16_t connectionId, const std::atomic<bool>& abandon);
    // A protocol handler's receive thread hands over what its server sent the driver. The
    // platform side may answer transfer replies right here; everything else is queued with
    // driverTxPutWaiting.
    virtual void takeServerMessage(MsgPtr message, uint16_t connectionId, const std::atomic<bool>& abandon);

    // Receive threads. Takes ownership; true when the message went to a connection (or was a
    // notice for the driver itself), false when it was dropped. Once abandon is set nothing
    // more is sent, and a wait for the connection's send room ends.
    bool handleDriverRxMsg(MsgPtr message, uint16_t connectionId, const std::atomic<bool>& abandon = kNeverAbandoned);

    // Devices attached to the local kernel.
    virtual size_t attachedDeviceCount();

    uint8_t compressAddress(uint32_t address, uint16_t connectionId) { return addressTable.compress(address, connectionId); }
    DeviceKey lookupLocalAddress(uint32_t localAddress) { return addressTable.lookup(localAddress); }

    int8_t getDriverVersion() const { return driverVersion.load(); }
    bool isOptimizeIso() const { return optimizeIso; }

    // Event handlers, main thread.
    void handleShutdown(wxThreadEvent& event);
    void handleConnectionEvent(wxThreadEvent& event);
    void handleComPortAdded(wxThreadEvent& event);
    void unbindEvents();

    using Abandon = const std::atomic<bool>&;
    using MessageHandler = bool (ClientDriver::*)(MsgPtr, uint16_t, Abandon);
    static const std::atomic<bool> kNeverAbandoned;

    // The dispatch table's handlers, receive threads; each owns the message it is given.
    bool handleHubLoginAck(MsgPtr message, uint16_t connectionId, Abandon abandon);
    bool freeDriverMessage(MsgPtr message, uint16_t connectionId, Abandon abandon);
    bool callDriverSpecific(MsgPtr message, uint16_t connectionId, Abandon abandon);
    bool forwardToServer(MsgPtr message, uint16_t connectionId, Abandon abandon);
    bool forwardToServerUpgraded(MsgPtr message, uint16_t connectionId, Abandon abandon);
    bool forwardToOldServer50(MsgPtr message, uint16_t connectionId, Abandon abandon);
    bool forwardToOldServer51(MsgPtr message, uint16_t connectionId, Abandon abandon);
    bool forwardWithLocalAck(MsgPtr message, uint16_t connectionId, Abandon abandon);

protected:
    // For test doubles that stand in for the whole driver: binds nothing, reads nothing.
    ClientDriver();

    bool traceOn() const { return traceMessages && traceMessages->load(std::memory_order_relaxed); }
    // The trace line of a message going the given way ("d->u" to a server, "u->d" to the
    // kernel), when the trace is on. Any thread: through the worker log relay, since the
    // threads that trace come and go with devices and connections (app/WorkerLogRelay.h).
    void traceMessage(const char* way, const MsgHeader& message) const;

    // The entry without a message that ends the transmit thread.
    void queueTxEnd();
    // Any thread: the transmit thread ends device in queue order (a device whose socket
    // failed is detached there, where attach and detach happen).
    void queueDeviceEnd(DevicePtr device);
    // Transmit thread: the oldest entry, waiting while the queue is empty. An entry without a
    // message closes the queue: later puts are freed at once.
    TxEntry takeTxEntry();
    // Frees everything still queued and refuses further entries (the transmit thread is gone).
    void closeTxQueue();
    void clearConnectionAddresses(uint16_t connectionId) { addressTable.clearConnection(connectionId); }

    // Queues a local MSG_DEVICE_UNBIND_ACK for every device counted as attached (those of one
    // connection, or all), which then no longer count; every such device is marked gone.
    void queueUnbindWhere(const DeviceTable::KeyMatch& matches);

    Application* application = nullptr;
    ConnectionManager* connectionManager = nullptr;
    // Every device attached or being attached, with all that is kept of it.
    DeviceTable devices;

    struct ServerVersion {
        uint8_t major = 0, minor = 0, revision = 0;
    };
    // Where the routing handlers' messages leave (the connection manager's connections), and
    // the server version that shapes some of them; the fuzz targets play the servers here.
    // serverVersion is false when no connection has the id; sendToConnection takes the message
    // and is true when its connection took it.
    virtual bool serverVersion(uint16_t connectionId, ServerVersion& version);
    virtual bool sendToConnection(MsgPtr message, uint16_t connectionId, Abandon abandon);

private:
    void fillHandlers();
    void bindEvents();
    // Sends message, as type when the server's version is one that wants it so.
    bool sendRetypedFor(MsgPtr message, uint16_t connectionId, Abandon abandon, bool (*wants)(const ServerVersion&),
                        uint8_t type);
    void putEntry(TxEntry entry);

    const std::atomic<bool>* traceMessages = nullptr;
    std::array<MessageHandler, 256> handlers{};
    std::array<uint32_t, 256> minimumPayload{};
    std::atomic<int8_t> driverVersion{-1};
    bool optimizeIso = false;

    std::mutex hubLoginLock;
    std::condition_variable hubLoginCondition;

    std::mutex txLock;
    std::condition_variable txCondition;   // an entry was put
    std::condition_variable txRoom;        // bytes were taken off
    std::deque<TxEntry> txQueue;
    size_t txQueuedBytes = 0;
    bool txClosed = false;

    LocalAddressTable addressTable;
    EventBindings bindings;
};
