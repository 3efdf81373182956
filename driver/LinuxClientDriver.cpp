// The driver's life: start and stop, the local socket server that the attach step connects
// to, and the accept thread that hands each of its sockets to the receive thread of the device
// the socket announces. The receive threads are in KernelReceiveThread.cpp and
// SubmitTranslation.cpp, the transmit thread in TransmitThread.cpp and AttachDetach.cpp, the
// replies in CallerThreadReplies.cpp.

#include "driver/LinuxClientDriver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include <wx/log.h>

#include "app/SystemError.h"
#include "app/ThreadStart.h"
#include "driver/DriverPeerLog.h"

namespace {

constexpr char kLocalSocketName[] = "usbip_local";
// How long a new socket may take to say which attach it belongs to.
constexpr int kTokenTimeoutMs = 5000;
// How long stop waits for the transmit thread's detaches, and then for the kernel to close
// its ends, before it shuts the sockets itself; and then for the receive threads to end.
constexpr auto kStopWait = std::chrono::milliseconds(3000);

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
    // Receive threads that stop left behind were sending to a server; the connections have
    // closed by now, so they return.
    std::vector<std::shared_ptr<Receiver>> left;
    {
        std::lock_guard<std::mutex> lock(receiverLock);
        left.swap(receivers);
    }
    for (auto& receiver : left)
        receiver->thread.join();
}

std::thread LinuxClientDriver::makeThread(std::function<void()> body)
{
    return std::thread(std::move(body));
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
    // A system that makes no thread fails the start like any other cause: the request that
    // needed the driver is refused, and stop (the destructor's) ends the thread that did start.
    wxString why;
    if (!startThread(acceptThread, why, &LinuxClientDriver::usbipServerThreadRoutine, this) ||
        !startThread(txThread, why, &LinuxClientDriver::driverTxThreadRoutine, this)) {
        wxLogError("The client driver could not start its %s thread: %s",
                   acceptThread.joinable() ? "transmit" : "accept", why);
        return false;
    }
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
        // Our own attach step sends its token right after connecting.
        uint64_t token = 0;
        if (!readToken(socket.get(), token))
            continue;
        // A token no device waits for: an attach step that gave up already.
        if (DevicePtr device = devices.findByToken(token))
            startReceiver(std::move(socket), device);
    }
}

bool LinuxClientDriver::readToken(int socket, uint64_t& token)
{
    uint8_t bytes[sizeof token];
    size_t have = 0;
    while (have < sizeof bytes) {
        if (!waitReadable(socket, stopEvent.get(), kTokenTimeoutMs))
            return false;
        const ssize_t got = ::recv(socket, bytes + have, sizeof bytes - have, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return false;
        have += static_cast<size_t>(got);
    }
    std::memcpy(&token, bytes, sizeof token);
    return true;
}

void LinuxClientDriver::startReceiver(UniqueFd socket, const DevicePtr& device)
{
    reapReceivers();
    const int fd = socket.get();
    try {
        auto receiver = std::make_shared<Receiver>();
        receiver->device = device;
        std::lock_guard<std::mutex> lock(receiverLock);
        // Room first: a thread made and then not kept would end the process when destroyed.
        receivers.reserve(receivers.size() + 1);
        receiver->thread = makeThread([this, fd, device, receiver] { usbipRxThreadRoutine(fd, device, receiver); });
        receivers.push_back(receiver);
    } catch (const std::exception& error) {
        // No thread (or no memory) to serve the device: its attach step learns it at once and
        // gives the device back; the accept thread and the process go on.
        wxLogError("No receive thread for device %u of connection %u: %s", device->key.address,
                   unsigned{device->key.connectionId}, error.what());
        device->refuseClaim();
        return;
    }
    // The receive thread owns the socket now.
    socket.release();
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

void LinuxClientDriver::stop()
{
    if (stopping.exchange(true))
        return;
    // Every device is gone from here on: nothing read from its socket reaches a server, and
    // every wait on its behalf (an attach step's, a request's for send room) ends.
    queueUnbindWhere([](const DeviceKey&) { return true; });
    if (txThread.joinable()) {
        queueTxEnd();
        std::unique_lock<std::mutex> lock(txDoneLock);
        // A kernel that does not take a detach would hold the thread for ever.
        if (!txDoneCondition.wait_for(lock, kStopWait, [&] { return txDone; })) {
            lock.unlock();
            std::lock_guard<std::mutex> receiversLocked(receiverLock);
            for (auto& receiver : receivers)
                receiver->device->link.shutdown();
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
    endReceivers();
}

void LinuxClientDriver::endReceivers()
{
    std::vector<std::shared_ptr<Receiver>> remaining;
    {
        std::lock_guard<std::mutex> lock(receiverLock);
        remaining.swap(receivers);
    }
    auto endsBy = [&](const std::shared_ptr<Receiver>& receiver, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(receiverLock);
        return receiverFinished.wait_until(lock, deadline, [&] { return receiver->finished; });
    };
    // The detaches make the kernel close its ends; a device whose detach failed, or a kernel
    // that does not close, gets its socket shut down here.
    auto deadline = std::chrono::steady_clock::now() + kStopWait;
    for (auto& receiver : remaining)
        if (!endsBy(receiver, deadline))
            receiver->device->link.shutdown();
    deadline = std::chrono::steady_clock::now() + kStopWait;
    std::vector<std::shared_ptr<Receiver>> stillSending;
    for (auto& receiver : remaining) {
        if (endsBy(receiver, deadline)) {
            receiver->thread.join();
            continue;
        }
        // Its socket is shut down, so it is in a send to its server (one that reads nothing):
        // that returns when the connection closes, after the driver has stopped.
        wxLogMessage("The receive thread of device %u of connection %u is still sending to its server",
                     receiver->device->key.address, unsigned{receiver->device->key.connectionId});
        stillSending.push_back(std::move(receiver));
    }
    std::lock_guard<std::mutex> lock(receiverLock);
    receivers.swap(stillSending);
}
