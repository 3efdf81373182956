"""A private mount namespace for one run of the real client.

The namespace gets its own /tmp (so the control pipes and files of one test never meet
another's), its own /run (so a daemon's pid file stays inside) and, unless told otherwise, a
fake vhci_hcd tree over the sysfs paths the client checks at start-up. Everything inside is reached from the test through /proc/<holder>/root,
and commands run inside with nsenter.

With netns (a namespace file such as /proc/<pid>/ns/net) the namespace and every command run
inside also belong to that existing network namespace.
"""

import os
import shutil
import signal
import socket
import subprocess
import time
from patience import PATIENCE

VEDIZUDA = os.environ.get("VEDIZUDA", os.path.join(os.path.dirname(__file__), "../../build/vedizuda"))

_SETUP = r"""
set -e
mount --make-rprivate /
mount -t tmpfs -o mode=1777 tmpfs /tmp
mkdir -p /tmp/home
# /var/run is /run: a daemon's pid file stays inside.
mount -t tmpfs -o mode=755 tmpfs /run
if [ "$PRIVATE_DEV" = 1 ]; then
  # A /dev of our own, so that /dev/log can be a socket the test reads.
  mount -t tmpfs -o mode=755 tmpfs /dev
  mknod -m 666 /dev/null c 1 3
  mknod -m 666 /dev/zero c 1 5
  mknod -m 666 /dev/full c 1 7
  mknod -m 666 /dev/random c 1 8
  mknod -m 666 /dev/urandom c 1 9
  mknod -m 666 /dev/tty c 5 0
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
  mkdir /dev/shm /dev/pts
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm
fi
if [ "$FAKE_VHCI" != 0 ]; then
  mount -t tmpfs tmpfs /sys/bus/platform/drivers
  mount -t tmpfs tmpfs /sys/devices/platform
  mkdir -p /sys/devices/platform/vhci_hcd.0 /sys/bus/platform/drivers/vhci_hcd
  ln -s ../../../../devices/platform/vhci_hcd.0 /sys/bus/platform/drivers/vhci_hcd/vhci_hcd.0
fi
if [ "$FAKE_VHCI" = 1 ]; then
  printf 'hub port sta spd dev      sockfd local_busid\n' > /sys/devices/platform/vhci_hcd.0/status
  : > /sys/devices/platform/vhci_hcd.0/attach
  : > /sys/devices/platform/vhci_hcd.0/detach
fi
# Never load a module of the host: the tests decide what modprobe does.
# modprobe is often a link to kmod: cover what it resolves to.
for m in /usr/sbin/modprobe /sbin/modprobe; do
  if [ -e "$m" ]; then mount --bind "$MODPROBE" "$(readlink -f "$m")"; fi
done
echo ready
exec sleep infinity
"""


class Sandbox:
    """syslog=True gives the namespace its own /dev whose /dev/log is a datagram socket of the
    test: syslog_lines() returns what the processes inside sent to the system log.

    fake_vhci="fuse" serves the vhci_hcd files through FUSE instead of plain files: attach
    writes then hand their sockets to test kernels, and self.vhci is the FakeVhci
    (tests/peers/fake_vhci.py) that owns them; vhci_controllers adds status.1 and so on."""

    BINARY = "/tmp/.bin/vedizuda"
    VHCI_DIR = "/sys/devices/platform/vhci_hcd.0"

    def __init__(self, fake_vhci=True, modprobe="/bin/false", syslog=False, netns=None, vhci_controllers=1):
        tree = "fuse" if fake_vhci == "fuse" else "1" if fake_vhci else "0"
        env = dict(os.environ, FAKE_VHCI=tree, MODPROBE=modprobe,
                   PRIVATE_DEV="1" if syslog else "0")
        self.netns = netns
        enter_net = ["nsenter", "--net=" + netns] if netns else []
        self.holder = subprocess.Popen(
            enter_net + ["unshare", "--mount", "--propagation", "private", "sh", "-c", _SETUP],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        line = self.holder.stdout.readline()
        if line.strip() != "ready":
            err = self.holder.stderr.read()
            raise RuntimeError("sandbox set-up failed: " + line + err)
        self.children = []
        self._closers = []
        # The build may live under the host's /tmp, which the namespace hides: run a copy.
        os.makedirs(self.path("/tmp/.bin"), exist_ok=True)
        shutil.copy2(VEDIZUDA, self.path(self.BINARY))
        self.syslog = None
        self._syslog_lines = []
        if syslog:
            self.syslog = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.syslog.bind(self.path("/dev/log"))
            os.chmod(self.path("/dev/log"), 0o666)
            self.syslog.setblocking(False)
        self.vhci = None
        if tree == "fuse":
            self._mount_fake_vhci(vhci_controllers)

    def _mount_fake_vhci(self, controllers):
        from fake_vhci import FakeVhci
        peers = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers")
        self.install(os.path.join(peers, "patience.py"))
        self.install(os.path.join(peers, "read_pause.py"))
        self.install(os.path.join(peers, "usbip_kernel.py"))
        script = self.install(os.path.join(peers, "fake_vhci.py"))
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.vhci = FakeVhci(ours, controllers)
        with open(self.path("/tmp/fake_vhci.err"), "w") as errors:
            server = self.spawn(["/usr/bin/python3", script, self.VHCI_DIR, str(theirs.fileno()), str(controllers)],
                                pass_fds=(theirs.fileno(),), stdout=subprocess.DEVNULL, stderr=errors)
        theirs.close()
        deadline = time.time() + PATIENCE
        while not os.path.exists(self.path(self.VHCI_DIR + "/attach")):
            if server.poll() is not None or time.time() > deadline:
                raise RuntimeError("fake vhci_hcd did not mount: " + self.read("/tmp/fake_vhci.err"))
            time.sleep(0.02)

    # Paths ---------------------------------------------------------------
    def install(self, host_path):
        """Copies a host file (a helper script) to where commands inside can reach it; the
        checkout itself may be under the host's /tmp, which the namespace hides."""
        inside = "/tmp/.bin/" + os.path.basename(host_path)
        shutil.copy2(host_path, self.path(inside))
        return inside

    def path(self, inside):
        """The host path of a file inside the namespace."""
        return "/proc/%d/root%s" % (self.holder.pid, inside)

    def read(self, inside, mode="r"):
        with open(self.path(inside), mode) as f:
            return f.read()

    def write(self, inside, data, mode="w"):
        with open(self.path(inside), mode) as f:
            f.write(data)

    def exists(self, inside):
        return os.path.lexists(self.path(inside))

    def syslog_lines(self):
        """Every system-log record received so far, as text ("<priority>... message")."""
        while self.syslog is not None:
            try:
                self._syslog_lines.append(self.syslog.recv(65536).decode(errors="replace"))
            except BlockingIOError:
                break
        return list(self._syslog_lines)

    # Processes -----------------------------------------------------------
    def command(self, args):
        namespaces = ["-m", "-n"] if self.netns else ["-m"]
        return ["nsenter", "-t", str(self.holder.pid)] + namespaces + ["--"] + list(args)

    def env(self, extra=None):
        env = dict(os.environ, HOME="/tmp/home", LC_ALL="C")
        env.pop("SUDO_USER", None)
        if extra:
            env.update(extra)
        return env

    def run(self, args, timeout=30, env=None, **kw):
        """Runs a command inside and waits for it."""
        return subprocess.run(self.command(args), capture_output=True, timeout=timeout,
                              env=self.env(env), **kw)

    def spawn(self, args, env=None, **kw):
        proc = subprocess.Popen(self.command(args), env=self.env(env), **kw)
        self.children.append(proc)
        return proc

    def vedizuda(self, *options, timeout=30, env=None):
        """A one-shot run of the client (for -t, -h and start-ups that end early)."""
        return self.run([self.BINARY] + list(options), timeout=timeout, env=env)

    def start_client(self, *options, log="/tmp/client.log", env=None, wait_for=None):
        """Starts a long-running client with a log file and waits until it logs wait_for."""
        args = [self.BINARY] + (["-l", log] if log else []) + list(options)
        proc = self.spawn(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if wait_for and log:
            self.wait_log(log, wait_for, proc=proc)
        return proc

    def wait_log(self, log, text, timeout=PATIENCE, proc=None):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.exists(log) and text in self.read(log):
                return self.read(log)
            if proc is not None and proc.poll() is not None:
                raise AssertionError("client ended (status %s) before logging %r:\n%s" % (
                    proc.returncode, text, self.read(log) if self.exists(log) else ""))
            time.sleep(0.05)
        raise AssertionError("%r not logged within %ss:\n%s" % (
            text, timeout, self.read(log) if self.exists(log) else "(no log)"))

    def before_close(self, closer):
        """closer() runs first when the sandbox closes: a helper thread of the test that reaches
        in through /proc/<holder>/root must end while that root is still there."""
        self._closers.append(closer)

    def close(self):
        closers, self._closers = self._closers, []
        try:
            for closer in reversed(closers):
                closer()
        finally:
            self._close()

    def _close(self):
        for proc in self.children:
            if proc.poll() is None:
                proc.kill()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        # Every process left inside (a daemonised client among them) dies with the holder's
        # namespace only if we kill it; find them by their mount namespace.
        ns = os.readlink("/proc/%d/ns/mnt" % self.holder.pid)
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == self.holder.pid:
                continue
            try:
                if os.readlink("/proc/%s/ns/mnt" % pid) == ns:
                    os.kill(int(pid), signal.SIGKILL)
            except (FileNotFoundError, ProcessLookupError, PermissionError):
                pass
        self.holder.kill()
        self.holder.wait()
        if self.syslog is not None:
            self.syslog.close()
