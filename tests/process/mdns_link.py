"""Two network namespaces joined by a veth pair, for the multicast DNS tests.

The client side (CLIENT_ADDRESS) is where the browsing code runs; the peer side
(PEER_ADDRESS) holds the responders: avahi-daemon with static service files, or the crafted
responder from tests/peers. Both namespaces belong to holder processes that this object
starts; closing it stops every process it started and the holders, which removes the
namespaces, the veth pair and every address with them. No packet reaches any other network.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from patience import PATIENCE

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "peers")
BUILD = os.environ.get("PORTVANE_BUILD", os.path.join(HERE, "..", "..", "build"))
DRIVER = os.path.join(BUILD, "tests", "mdns_browse_driver")
PYTHON = "/usr/bin/python3"

CLIENT_ADDRESS = "10.77.0.1"
PEER_ADDRESS = "10.77.0.2"

_HOLD = "echo ready; exec sleep infinity"

_AVAHI_CONF = """[server]
host-name=portvane-hub
domain-name=local
use-ipv4=yes
use-ipv6={ipv6}
allow-interfaces={interface}
enable-dbus=no
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
[reflector]
enable-reflector=no
"""

_SERVICE_FILE = """<?xml version="1.0" standalone='no'?>
<service-group>
  <name>{name}</name>
  <service>
    <type>{type}</type>
    <port>{port}</port>
    <txt-record>{serial}</txt-record>
  </service>
</service-group>
"""

# avahi reads its service files and keeps its pid file at fixed paths; inside the peer's own
# mount namespace those paths are bound to this test's directories.
_AVAHI_START = """set -e
mount -t tmpfs tmpfs /run
mkdir /run/avahi-daemon
mount --bind "$RUNTIME" /run/avahi-daemon
mount --bind "$SERVICES" /etc/avahi/services
exec avahi-daemon -f "$CONF" --no-drop-root --no-chroot --no-rlimits --no-proc-title
"""


def _holder(*unshare):
    proc = subprocess.Popen(["unshare"] + list(unshare) + ["sh", "-c", _HOLD],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if proc.stdout.readline().strip() != "ready":
        raise RuntimeError("namespace holder failed: " + proc.stderr.read())
    return proc


def _run(args):
    result = subprocess.run(args, capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(args), result.stderr))


class Output:
    """Collects a child's output lines on a thread, so a test can wait for one."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, predicate, timeout):
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def text(self):
        with self.cond:
            return "\n".join(self.lines)


class Child:
    def __init__(self, args, stdin=False):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     errors="replace")
        self.out = Output(self.proc.stdout)
        self.err = Output(self.proc.stderr)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait(self, timeout=PATIENCE):
        self.proc.wait(timeout=timeout)
        self.out.thread.join(5)
        self.err.thread.join(5)
        return self.proc.returncode

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass


class MdnsLink:
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="portvane-mdns-")
        self.children = []
        tag = "%d" % (os.getpid() % 100000)
        self.client_if, self.peer_if = "pvmc" + tag, "pvmp" + tag
        self.client = _holder("--net")
        self.peer = _holder("--net", "--mount", "--propagation", "private")
        try:
            _run(["ip", "link", "add", self.client_if, "type", "veth", "peer", "name", self.peer_if])
            _run(["ip", "link", "set", self.client_if, "netns", str(self.client.pid)])
            _run(["ip", "link", "set", self.peer_if, "netns", str(self.peer.pid)])
            for holder, interface, address in ((self.client, self.client_if, CLIENT_ADDRESS),
                                               (self.peer, self.peer_if, PEER_ADDRESS)):
                for args in (["link", "set", "lo", "up"], ["addr", "add", address + "/24", "dev", interface],
                             ["link", "set", interface, "up", "multicast", "on"]):
                    _run(self.inside(holder, ["ip"] + args))
        except Exception:
            self.close()
            raise

    @staticmethod
    def inside(holder, args, mount=False):
        return ["nsenter", "-t", str(holder.pid), "-n"] + (["-m"] if mount else []) + ["--"] + list(args)

    def spawn(self, holder, args, stdin=False, env=None, mount=False):
        if env:
            args = ["env"] + ["%s=%s" % kv for kv in env.items()] + list(args)
        child = Child(self.inside(holder, args, mount), stdin=stdin)
        self.children.append(child)
        return child

    def driver(self, *options):
        """The in-process lookup services, run on the client side."""
        return self.spawn(self.client, [DRIVER] + list(options), stdin=True)

    def start_avahi(self, services, ipv6=False):
        """avahi-daemon on the peer side with one static service file per service: services is
        {service type: (instance name, port, serial)} or a list of (service type, instance
        name, port, serial), which may name one type several times. With ipv6 avahi also
        publishes the peer's IPv6 addresses. Returns once every service is established."""
        if isinstance(services, dict):
            services = [(t,) + entry for t, entry in sorted(services.items())]
        for directory in ("services", "run"):
            os.makedirs(os.path.join(self.tmp, directory))
        conf = os.path.join(self.tmp, "avahi-daemon.conf")
        with open(conf, "w") as f:
            f.write(_AVAHI_CONF.format(interface=self.peer_if, ipv6="yes" if ipv6 else "no"))
        for i, (service_type, instance, port, serial) in enumerate(services):
            with open(os.path.join(self.tmp, "services", "s%d.service" % i), "w") as f:
                f.write(_SERVICE_FILE.format(name=instance, type=service_type, port=port, serial=serial))
        env = {"RUNTIME": os.path.join(self.tmp, "run"), "SERVICES": os.path.join(self.tmp, "services"),
               "CONF": conf}
        avahi = self.spawn(self.peer, ["sh", "-c", _AVAHI_START], env=env, mount=True)
        established = lambda line: "successfully established" in line
        deadline = time.time() + PATIENCE
        while time.time() < deadline:
            if len([l for l in avahi.err.lines if established(l)]) >= len(services):
                return avahi
            if avahi.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError("avahi did not establish its services:\n" + avahi.err.text())

    def start_responder(self, *options):
        """The crafted-answer responder on the peer side; returns once it listens."""
        responder = self.spawn(self.peer, [PYTHON, os.path.join(PEERS, "mdns_responder.py"), "serve",
                                           PEER_ADDRESS] + list(options))
        if responder.out.wait_for(lambda l: l == "ready", 10) is None:
            raise AssertionError("responder did not start:\n" + responder.err.text())
        return responder

    def close(self):
        for child in reversed(self.children):
            child.stop()
        for holder in (getattr(self, "client", None), getattr(self, "peer", None)):
            if holder is not None:
                holder.kill()
                holder.wait()
        # A pair that was never moved (set-up failed half-way) is still in this namespace.
        subprocess.run(["ip", "link", "del", self.client_if], capture_output=True)
        shutil.rmtree(self.tmp, ignore_errors=True)
