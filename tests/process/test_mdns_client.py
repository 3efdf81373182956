"""Multicast DNS browse through the real client, on a link of its own.

The client runs in a private mount namespace (sandbox.py) inside the client side of a veth
pair (mdns_link.py); avahi-daemon or the crafted-answer responder and the protocol test server
in its hub mode run on the peer side. Auto-find starts switched off, so every test switches it
on the way a user does: EVT_TOGGLE_AUTO_FIND through the "EVT" control command.
"""

import json
import os
import re
import signal
import subprocess
import time

import pytest

from ipc_client import ask
from mdns_link import PEER_ADDRESS, PEERS, PYTHON, MdnsLink
from mdns_responder import SENTINEL_PORT
from sandbox import Sandbox
from patience import PATIENCE

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root")

LOG = "/tmp/client.log"
UP = "IPC available at /tmp/vedizuda"
# EVT_TOGGLE_AUTO_FIND carries no payload: an element name that names none.
TOGGLE_AUTO_FIND = '<ToggleAutoFind eventId="48"/>'
SANITIZER_REPORTS = ("AddressSanitizer", "LeakSanitizer", "runtime error:")


class Client:
    """The real client in its sandbox on the client side of the link."""

    def __init__(self, link, config, *options):
        self.link = link
        self.box = Sandbox(netns="/proc/%d/ns/net" % link.client.pid)
        self.box.write("/tmp/c.ini", config)
        self.proc = self.box.start_client("-c", "/tmp/c.ini", *options, wait_for=UP)

    def control(self, request):
        return ask(self.box, request)

    def toggle_auto_find(self):
        assert self.control("EVT," + TOGGLE_AUTO_FIND) == "OK"

    def log(self):
        return self.box.read(LOG) if self.box.exists(LOG) else ""

    def wait_log(self, text, timeout=PATIENCE):
        return self.box.wait_log(LOG, text, timeout=timeout, proc=self.proc)

    def udp_sockets(self):
        """The UDP sockets open on the client side of the link: only the browse runs open any."""
        with open("/proc/%d/net/udp" % self.link.client.pid) as f:
            return len(f.read().splitlines()) - 1

    def wait_udp_sockets(self, predicate, timeout):
        deadline = time.time() + timeout
        while not predicate(self.udp_sockets()) and time.time() < deadline:
            time.sleep(0.05)
        return self.udp_sockets()

    def stop(self):
        """Ends the client with SIGTERM; its standard error, which must hold no sanitizer report."""
        self.proc.send_signal(signal.SIGTERM)
        _, err = self.proc.communicate(timeout=30)
        err = err.decode(errors="replace")
        assert self.proc.returncode == 0, err
        for report in SANITIZER_REPORTS:
            assert report not in err, err
        return err

    def close(self):
        self.box.close()


class Hub:
    """The protocol test server in its hub mode, listening on the peer side."""

    def __init__(self, link, serial, host=PEER_ADDRESS, port=0):
        self.child = link.spawn(link.peer, [PYTHON, os.path.join(PEERS, "protocol_server.py"), "hub",
                                            "--host", host, "--port", str(port), "--serial", serial], stdin=True)
        line = self.child.out.wait_for(lambda l: l.startswith("PORT "), 10)
        assert line, self.child.err.text()
        self.port = int(line.split()[1])

    def wait_for(self, prefix, timeout):
        return self.child.out.wait_for(lambda l: l.startswith(prefix), timeout)

    def sessions(self):
        return [l for l in self.child.out.lines if l.startswith("ACCEPT ")]

    def hellos(self):
        """Plain client hellos (message type 0) of every session."""
        return [l for l in self.child.out.lines if l.startswith("GOT ") and l.split()[2] == "0"]


@pytest.fixture
def link():
    box = MdnsLink()
    yield box
    box.close()


@pytest.fixture
def clients(link):
    started = []

    def start(config, *options):
        client = Client(link, config, *options)
        started.append(client)
        return client

    yield start
    for client in started:
        client.close()


def connected_ids(client, count):
    """Connection id -> the peer address the client reports for it, for the ids that have one."""
    answers = {i: client.control("GET_CONNECTION_IP_AS_STRING,%d" % i) for i in range(1, count + 1)}
    return {i: a for i, a in answers.items() if a}


def test_announced_servers_are_connected_by_their_serial_and_auto_find_stops(link, clients):
    first, second, other, tls = (Hub(link, "HUB-SERIAL-1"), Hub(link, "HUB-SERIAL-1"), Hub(link, "HUB-SERIAL-3"),
                                 Hub(link, "HUB-SERIAL-2"))
    # Two announcements that carry one serial are one server seen twice.
    link.start_avahi([("_dudiz._tcp", "Hub One", first.port, "HUB-SERIAL-1"),
                      ("_dudiz._tcp", "Hub One Again", second.port, "HUB-SERIAL-1"),
                      ("_dudiz._tcp", "Hub Three", other.port, "HUB-SERIAL-3"),
                      ("_ssl_dudiz._tcp", "TLS Hub", tls.port, "HUB-SERIAL-2")])
    # A refresh every second asks again and again while the test watches; a run lasts until
    # it is stopped or refreshed. The stored switch is on, but every start turns it off.
    client = clients("[General]\nAutoFind=true\nAutoRefreshLookupPeriod=1\nBonjourLookupTimeout=255\n")
    assert client.control("CONFIG_READ_BOOL,/General/AutoFind") == "FALSE"
    time.sleep(1.5)
    assert client.udp_sockets() == 0
    assert "Auto-find" not in client.log()

    client.toggle_auto_find()
    client.wait_log("Auto-find (Bonjour) on")
    client.wait_log("Auto-find (Bonjour SSL) on")
    assert client.control("CONFIG_READ_BOOL,/General/AutoFind") == "TRUE"

    # Hello, then client ready (message type 9): a whole session with each server.
    assert other.wait_for("GOT 1 9 ", PATIENCE), other.child.out.text()
    assert other.hellos()
    deadline = time.time() + PATIENCE
    while not (first.hellos() or second.hellos()) and time.time() < deadline:
        time.sleep(0.05)
    assert first.wait_for("GOT 1 9 ", PATIENCE) if first.hellos() else second.wait_for("GOT 1 9 ", PATIENCE), client.log()
    # The TLS announcement is tried as TLS: never a plain hello on its port.
    client.wait_log("%s:%d" % (PEER_ADDRESS, tls.port))
    # A few more refreshes, each announcing every server again.
    time.sleep(3)
    assert len([hub for hub in (first, second) if hub.sessions()]) == 1, client.log()
    assert len(other.sessions()) == 1
    assert not tls.hellos()
    assert sorted(connected_ids(client, 10).values()) == [PEER_ADDRESS, PEER_ADDRESS]

    # One query socket per service on the link's only IPv4 address, none on loopback.
    assert client.wait_udp_sockets(lambda n: n == 2, PATIENCE) == 2
    client.toggle_auto_find()
    assert client.wait_udp_sockets(lambda n: n == 0, PATIENCE) == 0
    text = client.wait_log("Auto-find (Bonjour SSL) stopped")
    assert "Auto-find (Bonjour) stopped" in text
    assert client.control("CONFIG_READ_BOOL,/General/AutoFind") == "FALSE"
    # Refreshes go on but start no browse run.
    time.sleep(2)
    assert client.udp_sockets() == 0
    client.stop()


def peer_link_local(link):
    """The peer's link-local IPv6 address, once duplicate address detection has passed."""
    deadline = time.time() + PATIENCE
    while time.time() < deadline:
        shown = subprocess.run(link.inside(link.peer, ["ip", "-6", "-o", "addr", "show", "dev", link.peer_if,
                                                       "scope", "link"]),
                               capture_output=True, text=True).stdout.split()
        if "inet6" in shown and "tentative" not in shown:
            return shown[shown.index("inet6") + 1].split("/")[0]
        time.sleep(0.1)
    raise AssertionError("no usable link-local address on the peer side")


@pytest.mark.parametrize("prefer_ipv6", [False, True], ids=["ipv4", "prefer-ipv6"])
def test_option_p_prefers_the_ipv6_address_of_an_answer(link, clients, prefer_ipv6):
    # The server listens on both families; the answers name both of the peer's addresses.
    hub = Hub(link, "HUB-V6", host="::")
    ipv6 = peer_link_local(link)
    link.start_avahi([("_dudiz._tcp", "Dual Hub", hub.port, "HUB-V6")], ipv6=True)
    client = clients("[General]\nBonjourLookupTimeout=255\n", *(["-p"] if prefer_ipv6 else []))
    client.toggle_auto_find()
    assert hub.wait_for("GOT 1 9 ", PATIENCE), client.log()
    assert client.control("GET_CONNECTION_IP_AS_STRING,1") == (ipv6 if prefer_ipv6 else PEER_ADDRESS)
    client.stop()


def crafted_servers(tmp_path, interface):
    """host:port of every server the crafted answers name correctly."""
    subprocess.run([PYTHON, os.path.join(PEERS, "mdns_responder.py"), "dump", str(tmp_path)], check=True)
    with open(tmp_path / "expected.json") as f:
        expected = json.load(f)
    return {"%s:%s" % tuple(s.replace("{if}", interface).split("|")[:2]) for servers in expected.values()
            for s in servers}


def test_crafted_answers_reach_the_client_without_harm(link, clients, tmp_path):
    wanted = crafted_servers(tmp_path, link.client_if)
    # The responder names this server last, after its flood of answers.
    sentinel = Hub(link, "SENTINEL", port=SENTINEL_PORT)
    responder = link.start_responder("--flood", "300")
    client = clients("[General]\nBonjourLookupTimeout=255\n")
    client.toggle_auto_find()
    assert responder.out.wait_for(lambda l: l == "answered", 30), responder.err.text()
    assert sentinel.wait_for("GOT 1 9 ", PATIENCE), client.log()
    assert client.control("VERSION")

    # Every server the client tried is one that the answers name: an attempt on a server that
    # is not there is logged with its address.
    tried = set(re.findall(r"Could not connect to (\S+)", client.log()))
    assert "%s:4001" % PEER_ADDRESS in tried
    assert tried <= wanted, client.log()
    client.toggle_auto_find()
    client.wait_log("Auto-find (Bonjour) stopped")
    client.stop()
