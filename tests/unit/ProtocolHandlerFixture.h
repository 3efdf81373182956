#pragma once

// One connection's protocol handler without threads or sockets: the connection has taken over
// a server hello, and messages are handed to the handler's dispatch directly, one at a time,
// with the application's events dispatched after each. Used by unit tests and the fuzz target.

#include <atomic>
#include <memory>

#include "MemoryConfigApplication.h"
#include "MemoryTransport.h"
#include "TestSupport.h"
#include "driver/ClientDriver.h"
#include "net/Connection.h"
#include "net/ProtocolHandler.h"
#include "net/ServerHello.h"

class ProtocolHandlerFixture {
public:
    // The hello's facts that the handlers read; the rest of a hello changes nothing here.
    static ServerHello defaultHello()
    {
        ServerHello hello;
        hello.result = ServerHello::Result::Accepted;
        hello.hasServerName = true;
        hello.serverName = "Hub One";
        hello.serverSerial = "SER-1";
        for (int i = 0; i < 16; ++i)
            hello.uuid[i] = static_cast<uint8_t>(0xC0 + i);
        hello.major = 6;
        hello.minor = 1;
        hello.hasInterfaceName = true;
        hello.interfaceName = "eth0";
        hello.hasHostname = true;
        hello.hostname = "hub-one";
        hello.hasUasp = true;
        return hello;
    }

    explicit ProtocolHandlerFixture(uint16_t connectionId = 3, const ServerHello& hello = defaultHello())
    {
        connection = std::make_unique<Connection>(&app, driverSlot, connectionId, new MemoryTransport(&app), "");
        connection->applyServerHello(hello);
        handler = std::make_unique<ProtocolHandler>(*connection);
    }
    ~ProtocolHandlerFixture()
    {
        dispatchPending();
        handler->unbindEvents();
        handler.reset();
        connection.reset();
    }

    void useDriver(ClientDriver* driver) { driverSlot.store(driver); }

    // Hands one message to the handler as its receive thread would, then runs the events.
    void deliver(MsgPtr message)
    {
        handler->dispatchMessage(std::move(message));
        dispatchPending();
    }

    MemoryConfigApplication app;
    std::atomic<ClientDriver*> driverSlot{nullptr};
    std::unique_ptr<Connection> connection;
    std::unique_ptr<ProtocolHandler> handler;
};
