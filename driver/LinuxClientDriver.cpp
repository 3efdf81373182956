// The local socket server that the attach step connects to, the accept thread, and the receive
// thread of each attached device with its handling of unlinks. Submits are translated in
// SubmitTranslation.cpp; the transmit thread is in DriverTransmit.cpp.

#include "driver/LinuxClientDriver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/SystemError.h"
#include "app/payloads/QualifiedAddressPayload.h"
#include "driver/DriverPeerLog.h"
#include "driver/KernelReply.h"
#include "driver/KernelStreamReader.h"
#include "driver/TransferMessages.h"

namespace {

constexpr char kLocalSocketName[] = "usbip_local";
// How long a new socket may take to say which attach it belongs to.
constexpr int kTokenTimeoutMs = 5000;
// How long stop waits for the transmit thread's detaches and for the kernel to close its ends
// before it shuts the sockets itself.
constexpr int kStopWaitMs = 3000;

uint64_t recordKey(uint32_t address, uint16_t connectionId)
{
    return uint64_t{connectionId} << 32 | address;
}

// Waits until fd is readable or the stop event fires; false on stop, error or timeout.
bool waitReadable(int fd, int stopFd, int timeoutMs)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0 && !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
    }
}

} // namespace

LinuxClientDriver::LinuxClientDriver(Application* application, ConnectionManager* connectionManager,
                                     const std::atomic<bool>* traceMessages, std::unique_ptr<VhciHcd> vhci)
    : ClientDriver(application, connectionManager, traceMessages),
      vhciHcd(vhci ? std::move(vhci) : std::make_unique<VhciHcd>()), vhci(*vhciHcd)
{
}

LinuxClientDriver::~LinuxClientDriver()
{
    // A driver whose start failed half way, or that was never stopped, still has threads.
    stop();
}

socklen_t LinuxClientDriver::localSocketAddress(sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kLocalSocketName, sizeof kLocalSocketName - 1);
    // The abstract namespace: the name begins with a zero byte and has no file.
    address.sun_path[0] = '\0';
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof kLocalSocketName - 1);
}

bool LinuxClientDriver::start()
{
    utsname name{};
    if (::uname(&name) != 0) {
        const int error = errno;
        wxLogError("Error %d calling uname, %s", error, systemErrorText(error));
        return false;
    }
    std::sscanf(name.release, "%d.%d", &kernelMajor, &kernelMinor);
    vhci.setKernelVersion(kernelMajor, kernelMinor);
    stopEvent.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopEvent.valid() || !startUSBIPServer())
        return false;
    acceptThread = std::thread(&LinuxClientDriver::usbipServerThreadRoutine, this);
    txThread = std::thread(&LinuxClientDriver::driverTxThreadRoutine, this);
    return true;
}

bool LinuxClientDriver::startUSBIPServer()
{
    listenSocket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listenSocket.valid()) {
        const int error = errno;
        wxLogError("Creating socket for unix domain server, error %lu (%s)", static_cast<unsigned long>(error),
                   systemErrorText(error));
        return false;
    }
    sockaddr_un address;
    const socklen_t length = localSocketAddress(address);
    if (::bind(listenSocket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
        const int error = errno;
        wxLogError("bind unix domain socket server, error %lu (%s)", static_cast<unsigned long>(error),
                   systemErrorText(error));
        listenSocket.reset();
        return false;
    }
    if (::listen(listenSocket.get(), 5) != 0) {
        const int error = errno;
        wxLogError("listen unix domain socket server, error %lu (%s)", static_cast<unsigned long>(error),
                   systemErrorText(error));
        listenSocket.reset();
        return false;
    }
    return true;
}

void LinuxClientDriver::usbipServerThreadRoutine()
{
    while (!stopping.load()) {
        if (!waitReadable(listenSocket.get(), stopEvent.get(), -1))
            continue;
        sockaddr_un peer{};
        socklen_t peerLength = sizeof peer;
        UniqueFd socket(::accept4(listenSocket.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC));
        if (!socket.valid()) {
            const int error = errno;
            if (error == EINTR || error == EAGAIN || error == ECONNABORTED)
                continue;
            wxLogError("accept unix domain socket server failed, error %lu (%s)", static_cast<unsigned long>(error),
                       systemErrorText(error));
            // Out of descriptors or memory: devices can attach again once some are free.
            ::usleep(100 * 1000);
            continue;
        }
        // The name is abstract, so any local user could connect and submit to a remote device
        // or read its data: only the attach step of this very process may.
        ucred credentials{};
        socklen_t credentialsLength = sizeof credentials;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsLength) != 0 ||
            credentials.pid != ::getpid()) {
            driverPeerLog().log(wxLOG_Error,
                                "Refused a connection to the driver's local socket from process %d (user %u)",
                                static_cast<int>(credentials.pid), static_cast<unsigned>(credentials.uid));
            continue;
        }
        reapReceivers();
        auto receiver = std::make_shared<Receiver>();
        std::lock_guard<std::mutex> lock(receiverLock);
        receiver->thread = std::thread(&LinuxClientDriver::usbipRxThreadRoutine, this, socket.release(), receiver);
        receivers.push_back(std::move(receiver));
    }
}

void LinuxClientDriver::reapReceivers()
{
    std::vector<std::shared_ptr<Receiver>> done;
    {
        std::lock_guard<std::mutex> lock(receiverLock);
        for (auto it = receivers.begin(); it != receivers.end();) {
            if ((*it)->finished) {
                done.push_back(std::move(*it));
                it = receivers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& receiver : done)
        receiver->thread.join();
}

std::shared_ptr<KernelLink> LinuxClientDriver::identifyLink(int socket)
{
    uint8_t token[8];
    size_t have = 0;
    while (have < sizeof token) {
        if (!waitReadable(socket, stopEvent.get(), kTokenTimeoutMs))
            return nullptr;
        const ssize_t got = ::recv(socket, token + have, sizeof token - have, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return nullptr;
        have += static_cast<size_t>(got);
    }
    uint64_t value = 0;
    std::memcpy(&value, token, sizeof value);
    std::lock_guard<std::mutex> lock(linkLock);
    auto found = expectedLinks.find(value);
    if (found == expectedLinks.end())
        return nullptr;
    std::shared_ptr<KernelLink> link = std::move(found->second);
    expectedLinks.erase(found);
    return link;
}

void LinuxClientDriver::usbipRxThreadRoutine(int socket, std::shared_ptr<Receiver> receiver)
{
    std::shared_ptr<KernelLink> link = identifyLink(socket);
    if (!link) {
        ::close(socket);
    } else {
        {
            std::lock_guard<std::mutex> lock(receiverLock);
            receiver->link = link;
        }
        serveKernelSocket(link, socket);
    }
    std::lock_guard<std::mutex> lock(receiverLock);
    receiver->finished = true;
}

void LinuxClientDriver::serveKernelSocket(const std::shared_ptr<KernelLink>& link, int socket)
{
    link->adopt(socket);
    // stop may have shut the links down before this one was known.
    if (stopping.load())
        link->shutdown();
    KernelStreamReader in(socket);
    while (readRequests(*link, link, in)) {
    }
    receiverEnded(link);
}

bool LinuxClientDriver::readRequests(KernelLink& link, const std::shared_ptr<KernelLink>& shared, KernelStreamReader& in)
{
    uint8_t bytes[kUsbipHeaderSize];
    const size_t got = in.read(bytes, sizeof bytes);
    if (got != sizeof bytes) {
        const int error = in.error();
        // A socket the kernel closed ends the thread without a word.
        if (error != 0 && got == 0)
            driverPeerLog().log(wxLOG_Error, "Receive usbip header failed, error %lu (%s)",
                                static_cast<unsigned long>(error), systemErrorText(error));
        else if (error != 0)
            driverPeerLog().log(wxLOG_Error, "Received partial usbip header, error %lu (%s)",
                                static_cast<unsigned long>(error), systemErrorText(error));
        return false;
    }
    const UsbipHeader header = UsbipHeader::parse(bytes);
    switch (header.command) {
    case USBIP_CMD_SUBMIT:
        return translateCmdSubmitToKelvara(header, shared, in);
    case USBIP_CMD_UNLINK:
        translateUnlinkSubmitToKelvara(header, link);
        return true;
    default:
        // Nothing tells how long this request is: the stream cannot be followed any further.
        driverPeerLog().log(wxLOG_Error, "Unknown usbip header.base.command %u ", header.command);
        return false;
    }
}

void LinuxClientDriver::translateUnlinkSubmitToKelvara(const UsbipHeader& header, KernelLink& link)
{
    const DevicePair device = lookupLocalAddress(header.devid);
    std::optional<PendingRequest> cancelled =
        pendingRequests.take({device.connectionId, device.address, header.transferFlags});
    // Already answered (or never sent): the kernel has its reply, nothing more to say.
    if (!cancelled)
        return;
    handleDriverRxMsg(buildAbortEndpoint(device.address, cancelled->header.endpointAddress()), device.connectionId);
    uint8_t reply[kUsbipHeaderSize];
    buildUnlinkReply(header, cancelled->header, reply);
    iovec piece{reply, sizeof reply};
    const int error = link.write(&piece, 1);
    if (error != 0 && error != EBADF)
        driverPeerLog().log(wxLOG_Error, "Send manual RET_UNLINK to vhci_hcd (second) failed, error %lu (%s)",
                            static_cast<unsigned long>(error), systemErrorText(error));
}

void LinuxClientDriver::receiverEnded(const std::shared_ptr<KernelLink>& link)
{
    link->end();
    // Their replies have nowhere to go.
    pendingRequests.purge(link.get());
    if (link->detachRequested.load() || stopping.load())
        return;
    // While its record exists the device's attach write was made or is being made (one the
    // kernel refused keeps our end open until the record is gone): the kernel dropped the
    // device by itself, and it is still the server's to give back. The record leaves under
    // the lock, so the attach step sees that it is gone.
    std::unique_ptr<DeviceRecord> record;
    {
        std::lock_guard<std::mutex> lock(recordLock);
        auto found = deviceRecords.find(recordKey(link->address, link->connectionId));
        if (found == deviceRecords.end() || found->second->link != link)
            return;
        record = std::move(found->second);
        deviceRecords.erase(found);
    }
    driverPeerLog().log(wxLOG_Message, "Device %u of connection %u left the virtual host controller, releasing it",
                        link->address, unsigned{link->connectionId});
    removeBoundDevice(link->address, link->connectionId);
    releaseAtServer(link->address, link->connectionId);
}

void LinuxClientDriver::releaseAtServer(uint32_t address, uint16_t connectionId)
{
    postEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(address, connectionId));
}

void LinuxClientDriver::stop()
{
    if (stopping.exchange(true))
        return;
    queueUnbindForAllDevices();
    if (txThread.joinable()) {
        queueTxEnd();
        std::unique_lock<std::mutex> lock(txDoneLock);
        // A kernel that does not read would hold the thread in a write for ever.
        if (!txDoneCondition.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [&] { return txDone; })) {
            lock.unlock();
            std::lock_guard<std::mutex> receiversLocked(receiverLock);
            for (auto& receiver : receivers)
                if (receiver->link)
                    receiver->link->shutdown();
        }
    }
    if (txThread.joinable())
        txThread.join();
    closeTxQueue();
    if (stopEvent.valid()) {
        const uint64_t one = 1;
        if (::write(stopEvent.get(), &one, sizeof one) < 0) {
            // The counter cannot overflow from one write; nothing else can fail here.
        }
    }
    if (acceptThread.joinable())
        acceptThread.join();
    listenSocket.reset();
    // The detaches make the kernel close its ends; a device whose detach failed, or a kernel
    // that does not close, gets its socket shut down here.
    std::vector<std::shared_ptr<Receiver>> remaining;
    {
        std::lock_guard<std::mutex> lock(receiverLock);
        remaining.swap(receivers);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
    for (auto& receiver : remaining) {
        std::shared_ptr<KernelLink> link;
        {
            std::lock_guard<std::mutex> lock(receiverLock);
            link = receiver->link;
        }
        if (link) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !link->waitEnded(static_cast<int>(left.count())))
                link->shutdown();
        }
        receiver->thread.join();
    }
    std::lock_guard<std::mutex> lock(linkLock);
    expectedLinks.clear();
}
