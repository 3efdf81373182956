#pragma once

// The Linux side of the client driver: the other end of every USB/IP socket that the kernel's
// vhci_hcd is handed when a device is attached. A local socket server on the abstract name
// "usbip_local" accepts the attach step's connections (only from this process), one receive
// thread per attached device reads the kernel's submits and unlinks and turns submits into
// server messages, the transmit thread attaches and detaches devices, and the servers'
// transfer replies are answered on the thread that hands them over.
//
// Every device is one AttachedDevice (driver/AttachedDevice.h) in the core's device table:
// the receive thread serves exactly the device its socket announced, the pending requests
// point at it for their replies, and the detach takes it out.
//
// Threads:
//   main thread      construction, start, stop, setDebugLevel, destruction.
//   accept thread    usbipServerThreadRoutine (LinuxClientDriver.cpp): accepts, checks the
//                    peer, reads which device the socket is for, starts its receiver.
//   receive threads  one per accepted socket (KernelReceiveThread.cpp, SubmitTranslation.cpp):
//                    read requests, build messages, answer SET_ADDRESS and unlinks themselves.
//   transmit thread  driverTxThreadRoutine (TransmitThread.cpp, AttachDetach.cpp): attach,
//                    detach, closed connections, ended devices, in queue order.
//   caller's thread  takeServerMessage (CallerThreadReplies.cpp): a transfer reply becomes its
//                    RET_SUBMIT on the server connection's reader thread, which hands it over:
//                    one hand-over less per transfer, and replies of different servers never
//                    wait for each other. A kernel that reads slowly holds that reader back,
//                    and with it the replies for that server's other devices, for at most the
//                    write limit (KernelLink.h) per reply, its wait behind the device's other
//                    writers included; a device whose kernel side has not taken a reply within
//                    it, or whose socket failed one, is ended, and while the reader waits, the
//                    connection's keep-alive does not count the server silent.
// Locks, each taken alone except as noted: the core's device table (a device's own lock
// inside it); the pending requests and every KernelLink have their own; receiverLock guards
// receivers. No lock is held while a socket is written: a link's writers take turns in the order
// they asked, and each waits for its turn within its write limit.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

#include "app/UniqueFd.h"
#include "driver/ClientDriver.h"
#include "driver/PendingRequests.h"
#include "driver/VhciHcd.h"

class KernelStreamReader;
struct KernelReply;
struct KernelWriteTexts;

class LinuxClientDriver : public ClientDriver {
public:
    // vhci: the kernel's controller; none for the real one under /sys (tests give their own).
    LinuxClientDriver(Application* application, ConnectionManager* connectionManager,
                      const std::atomic<bool>* traceMessages, std::unique_ptr<VhciHcd> vhci = nullptr);
    ~LinuxClientDriver() override;

    bool start() override;
    // Ends every device and thread with bounded waits. A receive thread still held in a send
    // to its server (one that reads nothing) is joined by the destructor instead, once the
    // connections have closed.
    void stop() override;
    void setDebugLevel(wxThreadEvent& event) override;
    // Transfer replies are answered on the calling thread; everything else is queued.
    void takeServerMessage(MsgPtr message, uint16_t connectionId, const std::atomic<bool>& abandon) override;

    // The abstract socket name's address; bind and connect use exactly this.
    static socklen_t localSocketAddress(struct sockaddr_un& address);

    // Reads and answers one device's requests from socket (which its link takes over) until
    // the stream ends: the receive thread's work once it knows its device. Also fed directly
    // by the fuzz target.
    void serveKernelSocket(const DevicePtr& device, int socket);

    // How long a write to a kernel socket may take from its first wait (for another writer or
    // for room) before the device is ended; for devices attached from now on. Tests shorten it.
    void setKernelWriteLimit(std::chrono::milliseconds limit) { kernelWriteLimit = limit; }

    int getKernelMajor() const { return kernelMajor; }
    int getKernelMinor() const { return kernelMinor; }
    size_t pendingRequestCount() { return pendingRequests.size(); }

protected:
    // Makes a receive thread. Throws what std::thread throws when the system has no thread to
    // give; tests stand in for such a system.
    virtual std::thread makeThread(std::function<void()> body);
    // Every send to a kernel socket; tests stand in for a kernel that takes part of a reply
    // and then fails.
    virtual ssize_t sendToKernel(int socket, const msghdr* message, int flags);

private:
    struct Receiver {
        std::thread thread;
        DevicePtr device;
        bool finished = false;
    };

    bool startUSBIPServer();
    void usbipServerThreadRoutine();
    // Reads the token the attach step's socket sends first; false when none came in time.
    bool readToken(int socket, uint64_t& token);
    // Hands an accepted socket to a new receive thread for device; on failure the device is
    // refused (its attach step gives up) and the socket closed.
    void startReceiver(UniqueFd socket, const DevicePtr& device);
    void usbipRxThreadRoutine(int socket, DevicePtr device, std::shared_ptr<Receiver> receiver);
    // Joins receivers whose thread has ended (the accept thread, before it starts another).
    void reapReceivers();
    // stop's last step: waits (bounded) for every receive thread, shutting its socket down
    // when the kernel does not close it; a thread that still does not end is kept for the
    // destructor.
    void endReceivers();
    bool readRequests(const DevicePtr& device, KernelStreamReader& in);
    // The device left: a detach we asked for, the kernel dropping it, or stop.
    void receiverEnded(const DevicePtr& device);

    // Submit translation, receive thread. False ends the receive thread.
    bool translateCmdSubmitToKelvara(const UsbipHeader& header, const DevicePtr& device, KernelStreamReader& in);
    void translateUnlinkSubmitToKelvara(const UsbipHeader& header, const DevicePtr& device);
    // Reads count bytes of a request's OUT data or iso descriptors into to (or drops them when
    // to is null), with the line of what failed; false when the stream ended first.
    bool readRequestPart(AttachedDevice& device, KernelStreamReader& in, uint8_t* to, size_t count,
                         const char* failedText, const char* partialText);

    // Writing to the kernel, any thread: the pieces of one answer in the link's turn. A failure
    // is logged with the texts of its kind (nothing for an ended link) and ends the device, so
    // that the kernel gives back every request it holds: a reply that never went out would
    // leave its request hanging, and one cut part way the stream out of step. ENOBUFS and
    // ENOMEM are tried again within the write limit. True when everything went out.
    bool writeToKernel(const DevicePtr& device, const iovec* pieces, int count, const KernelWriteTexts& texts);
    // A RET_SUBMIT for request, with the texts of the kind of reply it stands for.
    void answerKernel(const PendingRequest& request, const KernelReply& reply);
    // The caller's thread: the RET_SUBMIT of the request a server's transfer reply answers.
    void answerServerReply(MsgPtr message, uint16_t connectionId);
    // Any thread: a device whose socket failed is detached and given back, in queue order on
    // the transmit thread (endFailedDevice), with the reason logged once.
    void endDevice(const DevicePtr& device, const char* why);

    // Transmit thread.
    void driverTxThreadRoutine();
    void bindDevice(const MsgHeader& message, uint16_t connectionId);
    bool attachToPort(const MsgHeader& message, uint16_t connectionId, uint8_t devid, uint32_t speed);
    // Sends the token through socket and waits for the receive thread to take the other end.
    bool handOverSocket(int socket, AttachedDevice& device);
    void handleDeviceUnbindAckMsg(const MsgHeader& message, uint16_t connectionId);
    void detachDevice(const DevicePtr& device);
    void endFailedDevice(const DevicePtr& device);
    // Detaches what is still attached through a connection that closed, and forgets its addresses.
    void handleConnectionClosed(uint16_t connectionId);
    void detachWhere(const DeviceTable::KeyMatch& matches);
    void releaseAtServer(const DeviceKey& key);

    std::unique_ptr<VhciHcd> vhciHcd;
    VhciHcd& vhci;
    int kernelMajor = 0;
    int kernelMinor = 0;
    std::chrono::milliseconds kernelWriteLimit = KernelLink::kDefaultWriteLimit;
    UniqueFd listenSocket;
    UniqueFd stopEvent;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;
    std::thread txThread;
    std::mutex txDoneLock;
    std::condition_variable txDoneCondition;
    bool txDone = false;
    // Transmit thread: the token of the next attach step.
    uint64_t nextToken = 1;

    std::mutex receiverLock;
    std::condition_variable receiverFinished;
    std::vector<std::shared_ptr<Receiver>> receivers;

    PendingRequests pendingRequests;
};
