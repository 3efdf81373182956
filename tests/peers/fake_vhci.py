"""A fake vhci_hcd for tests: the sysfs files "status", "attach" and "detach" of the kernel's
USB/IP host controller, served through FUSE, and behind them a test kernel (usbip_kernel) for
every device attached.

Behaviour copied from the real vhci_hcd where a client can see it (written from the kernel's
sysfs interface, never from the client's code):

- "status" (and "status.N" for controller N): a header line, then 15 "hs" ports and 15 "ss"
  ports. Controller c numbers its ports c*30 to c*30+14 (USB 2 hub) and c*30+15 to c*30+29
  (USB 3 hub). A free port reads "hs  0000 004 000 00000000 000000 0-0"; a used one has state
  006, the speed, the devid in hex, the writer's descriptor number and a bus id.
- "attach" takes "port sockfd devid speed" (four unsigned numbers). The hub is chosen by the
  speed (5 is the USB 3 hub, 1 to 4 the USB 2 hub), the root port by port % 15. The socket is
  taken from the writing process during the write, as the kernel does, so the writer may
  close its own end right after. Errors: EINVAL for fewer than four numbers, a port beyond
  the controllers, an unknown speed, a descriptor that is no stream socket of the writer;
  EBUSY for a port in use.
- "detach" takes a port number as the status file shows it. EINVAL for a port that is not in
  use or does not exist. The device's socket is shut down and the port is free again.
- When the client closes its end of a device's socket, the port is freed (the kernel's
  "connection closed").
- drop_at_once(True) stands for a broken or hostile kernel path: every device is given up as
  soon as its attach write has taken the socket (the write still succeeds).

Two parts, two processes:

- serve (run inside the test's mount namespace, as root): ``python3 fake_vhci.py MOUNTPOINT FD``
  mounts the FUSE file system and forwards every read and write of the files over the
  SOCK_SEQPACKET socket FD. It holds no state.
- FakeVhci (in the test process): answers those requests, owns the ports and the devices.
  The sockets are copied with pidfd_open and pidfd_getfd from the writer while its write is
  still waiting for the answer.

Use from pytest (tests/process/sandbox.py does the mounting with Sandbox(vhci="fuse"))::

    vhci = box.vhci                         # a FakeVhci
    device = vhci.wait_attach(timeout=10)   # a usbip_kernel.Device, with .port and .speed
    reply = device.control(setup).wait()
    assert vhci.wait_detach(timeout=10) == device.port
"""

import ctypes
import errno
import json
import os
import re
import socket
import sys
import threading
import time
from patience import PATIENCE

HC_PORTS = 15                 # ports of one root hub
CONTROLLER_PORTS = 2 * HC_PORTS
STATUS_HEADER = "hub port sta spd dev      sockfd local_busid\n"
PORT_FREE, PORT_USED = 4, 6
SPEED_SUPER = 5
SPEEDS = (1, 2, 3, 4, 5)      # low, full, high, wireless, super
REQUEST_LIMIT = 65536         # one forwarded request or answer, in bytes


# --- the FUSE side: runs inside the namespace -----------------------------------------------

def serve(mountpoint, fd, controllers):
    """Mounts the files at mountpoint and forwards each access over the socket fd."""
    import stat

    import fuse
    fuse.fuse_python_api = (0, 2)

    channel = socket.socket(fileno=fd)
    lock = threading.Lock()
    names = ["attach", "detach", "nports", "status"] + ["status.%d" % i for i in range(1, controllers)]

    def ask(request):
        """One request to the test process, and its answer {"errno": n, "data": text}."""
        with lock:
            try:
                channel.sendall(json.dumps(request).encode())
                answer = channel.recv(REQUEST_LIMIT)
            except OSError:
                answer = b""
        return json.loads(answer) if answer else {"errno": errno.EIO}

    class Stat(fuse.Stat):
        def __init__(self, mode, size=0, links=1):
            self.st_mode, self.st_nlink, self.st_size = mode, links, size
            self.st_ino = self.st_dev = self.st_uid = self.st_gid = 0
            self.st_atime = self.st_mtime = self.st_ctime = 0

    class VhciFiles(fuse.Fuse):
        def getattr(self, path):
            if path == "/":
                return Stat(stat.S_IFDIR | 0o755, links=2)
            name = path[1:]
            if name not in names:
                return -errno.ENOENT
            # Modes and the page-sized length of sysfs attributes.
            return Stat(stat.S_IFREG | (0o200 if name in ("attach", "detach") else 0o444), 4096)

        def readdir(self, path, offset):
            for name in [".", ".."] + names:
                yield fuse.Direntry(name)

        def truncate(self, path, size):
            return 0

    class File:
        """One open file: a status is read once per open, like a sysfs attribute; each write
        is one store of the attribute."""

        def __init__(self, path, flags, *mode):
            self.name = path[1:]
            self.direct_io = True
            self.keep_cache = False
            self.text = None

        def read(self, size, offset):
            if self.text is None:
                answer = ask({"op": "read", "file": self.name})
                if answer["errno"]:
                    return -answer["errno"]
                self.text = answer["data"].encode()
            return self.text[offset:offset + size]

        def write(self, buf, offset):
            pid = server.GetContext()["pid"]
            answer = ask({"op": "write", "file": self.name, "pid": pid,
                          "data": bytes(buf[:4096]).decode("latin-1")})
            return -answer["errno"] if answer["errno"] else len(buf)

        def release(self, flags):
            return 0

    server = VhciFiles(version="fake vhci_hcd", usage="", dash_s_do="setsingle")
    server.file_class = File
    server.parse(args=[mountpoint, "-f", "-o", "allow_other,default_permissions,fsname=vhci_hcd,"
                       "attr_timeout=0,entry_timeout=0,negative_timeout=0"])
    server.main()


# --- the test process's side -----------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
SYS_PIDFD_GETFD = 438


def take_descriptor(pid, fd):
    """A duplicate of descriptor fd of the process that thread pid belongs to, or an errno."""
    try:
        with open("/proc/%d/status" % pid) as f:
            tgid = int(re.search(r"^Tgid:\s+(\d+)", f.read(), re.M).group(1))
        pidfd = os.pidfd_open(tgid)
    except (OSError, AttributeError, ValueError):
        return None, errno.EINVAL
    try:
        copy = _libc.syscall(SYS_PIDFD_GETFD, pidfd, ctypes.c_int(fd), 0)
        if copy < 0:
            return None, ctypes.get_errno()
        return copy, 0
    finally:
        os.close(pidfd)


class Port:
    def __init__(self, number):
        self.number = number
        self.controller = number // CONTROLLER_PORTS
        self.hub = "ss" if number % CONTROLLER_PORTS >= HC_PORTS else "hs"
        self.device = None
        self.sockfd = 0

    def line(self):
        if self.device is None:
            return "%-3s %04u %03u 000 00000000 000000 0-0\n" % (self.hub, self.number, PORT_FREE)
        bus = 2 * self.controller + (2 if self.hub == "ss" else 1)
        busid = "%d-%d" % (bus, self.number % HC_PORTS + 1)
        return "%-3s %04u %03u %03u %08x %06u %s\n" % (self.hub, self.number, PORT_USED, self.device.speed,
                                                       self.device.devid, self.sockfd, busid)


class FakeVhci:
    """The state behind the files: ports, root hubs and the attached devices. Answers the FUSE
    side's requests on a thread of its own. Every attach and detach write is recorded in
    writes as (file, text, errno)."""

    def __init__(self, channel, controllers=1):
        # Imported here so that the FUSE side runs without the test kernel beside it.
        import usbip_kernel
        self._kernel = usbip_kernel
        self.channel = channel
        self.controllers = controllers
        self.ports = [Port(n) for n in range(controllers * CONTROLLER_PORTS)]
        self.hubs = {(c, kind): usbip_kernel.RootHub(kind) for c in range(controllers) for kind in ("hs", "ss")}
        self.writes = []
        # When each attach write was taken, in the order of self._attached (time.monotonic()).
        self.attach_times = []
        self._refusals = []
        self._drop_at_once = False
        self._attached = []
        self._detached = []
        self._condition = threading.Condition()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    # requests from the FUSE side

    def _serve(self):
        while True:
            try:
                request = self.channel.recv(REQUEST_LIMIT)
            except OSError:
                return
            if not request:
                return
            try:
                answer = self._answer(json.loads(request))
            except Exception as error:  # a fault here must not hang the client's write
                sys.stderr.write(f"fake vhci_hcd: {error!r}\n")
                answer = {"errno": errno.EIO}
            try:
                self.channel.sendall(json.dumps(answer).encode())
            except OSError:
                return

    def _answer(self, request):
        name = request["file"]
        if request["op"] == "read":
            if name == "nports":
                return {"errno": 0, "data": "%d\n" % len(self.ports)}
            controller = 0 if name == "status" else int(name.split(".")[1])
            return {"errno": 0, "data": self.status_text(controller)}
        text = request["data"]
        if name == "attach":
            error = self._attach(request["pid"], text)
        elif name == "detach":
            error = self._detach(text)
        else:
            error = errno.EACCES
        with self._condition:
            self.writes.append((name, text, error))
            self._condition.notify_all()
        return {"errno": error}

    def status_text(self, controller=0):
        with self._condition:
            ports = self.ports[controller * CONTROLLER_PORTS:(controller + 1) * CONTROLLER_PORTS]
            return STATUS_HEADER + "".join(port.line() for port in ports)

    def _attach(self, pid, text):
        with self._condition:
            if self._refusals:
                return self._refusals.pop(0)
        fields = re.match(r"\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", text)
        if not fields:
            return errno.EINVAL
        port, sockfd, devid, speed = (int(v) & 0xFFFFFFFF for v in fields.groups())
        controller, rhport = port // CONTROLLER_PORTS, port % HC_PORTS
        if controller >= self.controllers or speed not in SPEEDS:
            return errno.EINVAL
        copy, error = take_descriptor(pid, sockfd)
        if copy is None:
            return errno.EINVAL if error == errno.EBADF else error
        sock = socket.socket(fileno=copy)
        if sock.getsockopt(socket.SOL_SOCKET, socket.SO_TYPE) != socket.SOCK_STREAM:
            sock.close()
            return errno.EINVAL
        hub = "ss" if speed == SPEED_SUPER else "hs"
        number = controller * CONTROLLER_PORTS + (HC_PORTS if hub == "ss" else 0) + rhport
        with self._condition:
            target = self.ports[number]
            if target.device is not None:
                sock.close()
                return errno.EBUSY
            device = self._kernel.Device(sock, devid=devid, hub=self.hubs[(controller, hub)], speed=speed,
                                         port=number, on_close=self._connection_closed)
            target.device, target.sockfd = device, sockfd
            self._attached.append(device)
            self.attach_times.append(time.monotonic())
            self._condition.notify_all()
            drop = self._drop_at_once
        if drop:
            self.drop(device)
        return 0

    def _detach(self, text):
        try:
            number = int(text.strip())
        except ValueError:
            return errno.EINVAL
        with self._condition:
            if not 0 <= number < len(self.ports) or self.ports[number].device is None:
                return errno.EINVAL
            device = self._free(self.ports[number])
            self._detached.append(number)
            self._condition.notify_all()
        device.close()
        return 0

    def _free(self, port):
        device, port.device, port.sockfd = port.device, None, 0
        return device

    def _connection_closed(self, device):
        """The client closed its end: the kernel gives the port up by itself."""
        with self._condition:
            for port in self.ports:
                if port.device is device:
                    self._free(port)
                    self._condition.notify_all()

    # for the tests

    def wait_attach(self, timeout=PATIENCE, count=1):
        """The count-th device attached (1 is the first), waiting for it."""
        return self._wait(self._attached, count, timeout, "attach")

    def wait_detach(self, timeout=PATIENCE, count=1):
        """The port of the count-th successful detach write, waiting for it."""
        return self._wait(self._detached, count, timeout, "detach")

    def _wait(self, items, count, timeout, what):
        deadline = time.monotonic() + timeout
        with self._condition:
            while len(items) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {what} number {count} within {timeout} s; writes: {self.writes}")
                self._condition.wait(left)
            return items[count - 1]

    def refuse_attach(self, *errors):
        """The next attach writes fail with these errno values, one each (as when another
        process takes the port between the status read and the attach)."""
        with self._condition:
            self._refusals.extend(errors)

    def drop_at_once(self, on=True):
        """From now on every device attached is dropped at once (see the module's text)."""
        with self._condition:
            self._drop_at_once = on

    def attached(self):
        """The devices attached so far, in order."""
        with self._condition:
            return list(self._attached)

    def used_ports(self):
        with self._condition:
            return [port.number for port in self.ports if port.device is not None]

    def drop(self, device):
        """The kernel gives a device up on its own (as on a USB/IP error): socket closed, port
        freed, no detach write."""
        self._connection_closed(device)
        device.close()


def main(argv):
    if len(argv) not in (3, 4):
        sys.stderr.write(f"usage: {argv[0]} MOUNTPOINT FD [CONTROLLERS]\n")
        return 2
    serve(argv[1], int(argv[2]), int(argv[3]) if len(argv) == 4 else 1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
