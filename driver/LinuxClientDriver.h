#pragma once

// The Linux side of the client driver: the other end of every USB/IP socket that the kernel's
// vhci_hcd is handed when a device is attached. A local socket server on the abstract name
// "usbip_local" accepts the attach step's connections (only from this process), one receive
// thread per attached device reads the kernel's submits and unlinks and turns submits into
// server messages, and the transmit thread attaches and detaches devices and answers the
// kernel with the servers' replies.
//
// Threads:
//   main thread      construction, start, stop, setDebugLevel, destruction.
//   accept thread    usbipServerThreadRoutine: accepts, checks the peer, starts receivers.
//   receive threads  usbipRxThreadRoutine, one per accepted socket: reads requests, builds
//                    messages, answers SET_ADDRESS and unlinks itself.
//   transmit thread  driverTxThreadRoutine: attach (bindDevice), detach, queue order.
//   callers of driverTxPut  a transfer reply becomes its RET_SUBMIT on the caller's thread (a
//                    protocol handler's receive thread): one hand-over less per transfer, and
//                    replies of different devices never wait for each other. A kernel that
//                    reads slowly holds that thread back, and with it the server's connection.
// Locks, each taken alone except as noted: recordLock guards deviceRecords and every
// DeviceRecord (the address table's lock and the core's device-map lock may be taken inside
// it, never the reverse); the pending requests and
// every KernelLink have their own; linkLock guards expectedLinks; receiverLock guards
// receivers. No lock is held while a socket is written, except the link's own write lock.

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/UniqueFd.h"
#include "driver/ClientDriver.h"
#include "driver/KernelLink.h"
#include "driver/PendingRequests.h"
#include "driver/VhciHcd.h"

class KernelStreamReader;
struct KernelReply;

// An attached device as the receive and transmit threads need it.
struct DeviceRecord {
    int vhciPort = -1;
    std::vector<uint8_t> descriptors;  // the bind acknowledgement's descriptor area
    uint32_t currentConfiguration = 1;
    // Pipe type by endpoint (number | 16 for IN); -1 until learnt from the descriptors.
    std::array<int8_t, 32> endpointTypes;
    std::shared_ptr<KernelLink> link;
    DeviceRecord() { endpointTypes.fill(-1); }
};

class LinuxClientDriver : public ClientDriver {
public:
    // vhci: the kernel's controller; none for the real one under /sys (tests give their own).
    LinuxClientDriver(Application* application, ConnectionManager* connectionManager,
                      const std::atomic<bool>* traceMessages, std::unique_ptr<VhciHcd> vhci = nullptr);
    ~LinuxClientDriver() override;

    bool start() override;
    void stop() override;
    void setDebugLevel(wxThreadEvent& event) override;
    // Transfer replies are answered on the calling thread; everything else is queued.
    void driverTxPut(MsgPtr message, uint16_t connectionId) override;
    void driverTxPutWaiting(MsgPtr message, uint16_t connectionId, const std::atomic<bool>& abandon) override;

    // The abstract socket name's address; bind and connect use exactly this.
    static socklen_t localSocketAddress(struct sockaddr_un& address);

    // Reads and answers one device's requests from socket (which link takes over) until the
    // stream ends: the receive thread's work once it knows its device. Also fed directly by
    // the fuzz target.
    void serveKernelSocket(const std::shared_ptr<KernelLink>& link, int socket);

    int getKernelMajor() const { return kernelMajor; }
    int getKernelMinor() const { return kernelMinor; }
    size_t pendingRequestCount() { return pendingRequests.size(); }

private:
    struct Receiver {
        std::thread thread;
        std::shared_ptr<KernelLink> link;  // once the socket said which device it belongs to
        bool finished = false;
    };

    bool startUSBIPServer();
    void usbipServerThreadRoutine();
    void usbipRxThreadRoutine(int socket, std::shared_ptr<Receiver> receiver);
    // Joins receivers whose thread has ended (the accept thread, before it starts another).
    void reapReceivers();
    // Reads the attach step's token from a new socket and finds the link it announced.
    std::shared_ptr<KernelLink> identifyLink(int socket);
    bool readRequests(KernelLink& link, const std::shared_ptr<KernelLink>& shared, KernelStreamReader& in);
    // The device left: a detach we asked for, the kernel dropping it, or stop.
    void receiverEnded(const std::shared_ptr<KernelLink>& link);

    // Submit translation, receive thread. False ends the receive thread.
    bool translateCmdSubmitToKelvara(const UsbipHeader& header, const std::shared_ptr<KernelLink>& link,
                                     KernelStreamReader& in);
    void translateUnlinkSubmitToKelvara(const UsbipHeader& header, KernelLink& link);
    // The pipe type of endpoint address E of a device; -1 when its descriptors do not say.
    int endpointPipeType(const DevicePair& device, uint32_t endpoint);
    void answerKernel(KernelLink& link, const KernelReply& reply, const char* what);

    // Transmit thread.
    void driverTxThreadRoutine();
    void translateToUSBIP(MsgPtr message, uint16_t connectionId);
    void bindDevice(const MsgHeader& message, uint16_t connectionId);
    bool attachToPort(const MsgHeader& message, uint16_t connectionId, uint8_t devid, uint32_t speed);
    void handleDeviceUnbindAckMsg(const MsgHeader& message, uint16_t connectionId);
    void detachRecord(std::unique_ptr<DeviceRecord> record);
    // Detaches what is still attached through a connection that closed, and forgets its addresses.
    void handleConnectionClosed(uint16_t connectionId);
    void detachWhere(const std::function<bool(uint16_t connectionId)>& matches);
    void detachAll();
    void releaseAtServer(uint32_t address, uint16_t connectionId);

    std::unique_ptr<VhciHcd> vhciHcd;
    VhciHcd& vhci;
    int kernelMajor = 0;
    int kernelMinor = 0;
    UniqueFd listenSocket;
    UniqueFd stopEvent;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;
    std::thread txThread;
    std::mutex txDoneLock;
    std::condition_variable txDoneCondition;
    bool txDone = false;

    std::mutex receiverLock;
    std::vector<std::shared_ptr<Receiver>> receivers;

    std::mutex linkLock;
    std::unordered_map<uint64_t, std::shared_ptr<KernelLink>> expectedLinks;
    uint64_t nextToken = 1;

    std::mutex recordLock;
    std::unordered_map<uint64_t, std::unique_ptr<DeviceRecord>> deviceRecords;

    PendingRequests pendingRequests;
};
