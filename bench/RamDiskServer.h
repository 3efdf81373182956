#pragma once

// A server with one USB disk in memory that answers every request at once: the device side
// of the speed measurements, fast enough never to be what limits them.
//
// It speaks the server's side of the protocol (hello, pings, the device announcement, use and
// stop using, control, bulk, clear-halt and abort requests) with our own framing
// (TCPTransport), and the device's side of USB: high-speed descriptors, Bulk-Only Transport and
// the SCSI commands a Linux host sends to a disk (TEST UNIT READY, REQUEST SENSE, INQUIRY,
// MODE SENSE(6), READ CAPACITY(10), READ(10), WRITE(10); anything else fails with sense data).
//
// Threads: the accept thread (run) starts one thread per connection; the disk image is shared
// by them under the device lock (one connection uses the disk at a time in practice).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "net/Message.h"

class TCPTransport;

class RamDiskServer {
public:
    // size: bytes of the disk (a multiple of 512); address: the device address announced.
    RamDiskServer(size_t size, uint32_t address);
    ~RamDiskServer();

    // Listens on 127.0.0.1:port (0: any free port) and returns the port, or -1.
    int listenOn(int port);
    // Accepts and serves connections until stop.
    void run();
    void stop();

    uint32_t address() const { return deviceAddress; }
    std::vector<uint8_t>& image() { return disk; }

private:
    void serve(int socket);
    MsgPtr answer(const MsgHeader* request, TCPTransport& transport, bool& bound);
    MsgPtr control(const MsgHeader* request);
    MsgPtr bulk(const MsgHeader* request);
    void command(const uint8_t* cbw, uint32_t length);
    void scsi(const uint8_t* cb, uint32_t length, bool toHost);
    MsgPtr deviceInfo(bool inUse) const;
    MsgPtr bindAck() const;

    std::vector<uint8_t> disk;
    uint32_t deviceAddress;
    int listenSocket = -1;
    std::atomic<bool> stopping{false};
    std::mutex connectionsLock;
    std::vector<std::thread> connections;
    std::vector<int> sockets;

    // Bulk-Only state, under deviceLock.
    std::mutex deviceLock;
    enum class Phase { Command, DataIn, DataOut, Status } phase = Phase::Command;
    uint32_t tag = 0;
    uint32_t expected = 0;
    uint32_t moved = 0;
    uint8_t status = 0;
    const uint8_t* dataIn = nullptr;   // points into disk or into reply
    uint32_t dataInLength = 0;
    std::vector<uint8_t> reply;
    uint64_t writeOffset = 0;
    uint32_t writeLength = 0;
    bool writeAllowed = false;
    bool inHalted = false;
    uint8_t senseKey = 0, senseCode = 0;
};
