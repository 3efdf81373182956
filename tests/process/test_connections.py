"""Server connections of the real client: the manual server list, the hello exchange,
keep-alive, misbehaving servers, requests posted through "EVT", and the orderly exit. The
servers are the Python protocol test server (tests/peers) on loopback."""

import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from ipc_client import ask, ask_by_pipe, socket_request
from protocol_server import HubServer, MsgType, client_hello_names, split_by_close
from patience import PATIENCE
from sandbox import Sandbox
from thread_limit import ThreadLimit

UP = "IPC available at /tmp/vedizuda"
LOG = "/tmp/client.log"


def write_config(box, hubs, ping_interval=1, ping_timeout=10, extra=""):
    entries = ",".join(hubs)
    box.write("/tmp/c.ini", f"[Settings]\nManualHubs={entries}\n"
                            f"[Transport]\nPingInterval={ping_interval}\nPingTimeout={ping_timeout}\n{extra}")


def start(box, env=None):
    return box.start_client("-c", "/tmp/c.ini", env=env, wait_for=UP)


def control(box, request):
    """The answer to one request. These tests need only the answer: they ask through the socket
    with the test's patience, not with the -t client's own budgets (test_control_channels.py
    tests those)."""
    return ask(box, request)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=20) == 0


def test_manual_server_gets_hello_then_ready_then_pings(sandbox):
    with HubServer(serial="HUB-1") as hub:
        write_config(sandbox, [f"127.0.0.1:{hub.port}"])
        proc = start(sandbox, env={"SUDO_USER": "tester"})
        session = hub.wait_session()
        hello = session.wait_for(MsgType.CLIENT_HELLO)
        assert len(hello.payload) == 128
        assert hello.device_address == 0
        assert client_hello_names(hello.payload) == ("tester (tester)", socket.gethostname().split(".")[0])
        session.wait_for(MsgType.CLIENT_READY)
        order = [m.type for m in session.peer.messages() if m.type != MsgType.PING]
        assert order[:2] == [MsgType.CLIENT_HELLO, MsgType.CLIENT_READY]

        first = session.wait_for(MsgType.PING)
        session.wait_for(MsgType.PING, count=5)
        stamps = [e.timestamp for e in session.peer.received if e.frame and e.frame.message.type == MsgType.PING]
        # Four intervals of a second; half of that would be pings sent too often, even with a
        # late first one.
        assert stamps[4] - stamps[0] > 2.0, stamps
        assert first.payload == b""

        assert control(sandbox, "GET_CONNECTION_IP_AS_STRING,1") == "127.0.0.1"
        assert control(sandbox, "GET_CONNECTION_IP_AS_STRING,2") == ""
        stop(proc)
        assert session.wait_closed()


def test_without_sudo_user_the_hello_names_the_login(sandbox):
    with HubServer() as hub:
        write_config(sandbox, [f"127.0.0.1:{hub.port}"])
        proc = start(sandbox)
        hello = hub.wait_session().wait_for(MsgType.CLIENT_HELLO)
        user, _host = client_hello_names(hello.payload)
        assert user.endswith(" (root)")
        stop(proc)


def test_silent_server_is_closed_after_the_ping_timeout(sandbox):
    with HubServer(silent=True) as hub:
        write_config(sandbox, [f"127.0.0.1:{hub.port}"], ping_interval=1, ping_timeout=2)
        proc = start(sandbox)
        session = hub.wait_session()
        session.wait_for(MsgType.CLIENT_HELLO)
        sandbox.wait_log(LOG, "Server ping timeout, shutting down connection 1...", proc=proc)
        assert session.wait_closed()
        stop(proc)


def test_hello_of_another_protocol_version_is_refused_and_logged(sandbox):
    with HubServer(version=7) as hub:
        write_config(sandbox, [f"127.0.0.1:{hub.port}"])
        proc = start(sandbox)
        session = hub.wait_session()
        text = sandbox.wait_log(LOG, "Protocol version 7 is not handled", proc=proc)
        assert "You need to upgrade your client AND server. Please visit " in text
        session.wait_for(MsgType.PING, count=2)
        assert MsgType.CLIENT_READY not in [m.type for m in session.peer.messages()]
        stop(proc)


def test_two_servers_with_one_serial_give_one_connection(sandbox):
    with HubServer(serial="SAME") as first, HubServer(serial="SAME") as second:
        write_config(sandbox, [f"127.0.0.1:{first.port}", f"localhost:{second.port}"])
        proc = start(sandbox)
        sandbox.wait_log(LOG, "Server SAME is already connected as connection", proc=proc)
        sessions = [first.wait_session(), second.wait_session()]
        closed, kept = split_by_close(sessions)
        assert len(closed) == 1
        open_one = kept[0]
        open_one.wait_for(MsgType.PING, count=3)
        assert not open_one.peer.closed_by_client
        stop(proc)


def test_exit_closes_every_connection_and_the_process_ends(sandbox):
    with HubServer(serial="A") as a, HubServer(serial="B") as b:
        write_config(sandbox, [f"127.0.0.1:{a.port}", f"127.0.0.1:{b.port}"])
        proc = start(sandbox)
        sessions = [a.wait_session(), b.wait_session()]
        for session in sessions:
            session.wait_for(MsgType.CLIENT_READY)
        assert control(sandbox, "EXIT") == "OK"
        for session in sessions:
            assert session.wait_closed()
        assert proc.wait(timeout=20) == 0


def test_use_and_stop_using_through_evt_reach_the_server(sandbox):
    with HubServer() as hub:
        write_config(sandbox, [f"127.0.0.1:{hub.port}"])
        proc = start(sandbox)
        session = hub.wait_session()
        session.wait_for(MsgType.CLIENT_READY)
        answer = control(sandbox, 'EVT,<QualifiedAddressPayload eventId="16" address="305419896" connectionId="1"/>')
        assert answer == "OK"
        use = session.wait_for(MsgType.USE_DEVICE)
        assert (use.device_address, use.payload) == (305419896, b"")
        answer = control(sandbox, 'EVT,<QualifiedAddressPayload eventId="17" address="7" connectionId="1"/>')
        assert answer == "OK"
        stop_using = session.wait_for(MsgType.STOP_USING_DEVICE)
        assert (stop_using.device_address, stop_using.payload) == (7, b"")
        frames = [e.frame for e in session.peer.received if e.frame and e.frame.message.type in
                  (MsgType.USE_DEVICE, MsgType.STOP_USING_DEVICE)]
        assert [f.uncompressed_size for f in frames] == [33, 33]
        stop(proc)


def test_manual_hub_added_in_other_case_is_one_server(sandbox):
    """A server added as "LOCALHOST" is stored, scanned and compared as "localhost": the next
    refresh does not connect twice, and removing it by its first spelling closes it. (The
    events are those that "MANUAL HUB ADD" and "MANUAL HUB REMOVE" post.)"""
    with HubServer() as hub:
        write_config(sandbox, [], extra="[General]\nAutoRefreshLookupPeriod=1\n")
        proc = start(sandbox)
        add = f'EVT,<HostPortPayload eventId="21" host="LOCALHOST" port="{hub.port}"/>'
        remove = f'EVT,<HostPortPayload eventId="22" host="LOCALHOST" port="{hub.port}"/>'
        assert control(sandbox, add) == "OK"
        session = hub.wait_session()
        session.wait_for(MsgType.CLIENT_READY)
        time.sleep(3)  # three refreshes
        assert hub.session_count() == 1
        assert f"localhost:{hub.port}" in sandbox.read("/tmp/c.ini")
        assert control(sandbox, remove) == "OK"
        assert session.wait_closed()
        assert f"localhost:{hub.port}" not in sandbox.read("/tmp/c.ini")
        stop(proc)


def test_manual_entry_with_a_port_out_of_range_is_skipped(sandbox):
    with HubServer() as hub:
        write_config(sandbox, ["127.0.0.1:70000", "127.0.0.1:0", f"127.0.0.1:{hub.port}"])
        proc = start(sandbox)
        hub.wait_session().wait_for(MsgType.CLIENT_READY)
        text = sandbox.wait_log(LOG, 'Manual server entry "127.0.0.1:0" skipped', proc=proc)
        assert 'Manual server entry "127.0.0.1:70000" skipped: port 70000 is outside 1 to 65535' in text
        stop(proc)


def test_a_start_with_one_server_runs_no_other_program(sandbox):
    # A root daemon that asks a shell for the system's name runs whatever "sh" and "uname"
    # the environment finds; the start-up line comes from the kernel instead.
    with HubServer(serial="HUB-1") as hub:
        write_config(sandbox, [f"127.0.0.1:{hub.port}"])
        proc = sandbox.spawn(["strace", "-f", "-qq", "-e", "trace=execve", "-o", "/tmp/execs",
                              sandbox.BINARY, "-l", LOG, "-c", "/tmp/c.ini"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        hub.wait_session().wait_for(MsgType.CLIENT_READY)
        assert socket_request(sandbox, "EXIT") is not None
        assert proc.wait(timeout=20) == 0
    programs = [line.split('"')[1] for line in sandbox.read("/tmp/execs").splitlines() if "execve(" in line]
    assert programs == [sandbox.BINARY]
    system = os.uname()
    assert f"Client OS is {system.sysname} {system.release} {system.machine}\n" in sandbox.read(LOG)


def connect_after_lift(sandbox, limit, hub):
    """With threads to be had again, a rescan connects the server (once the refused
    connection has closed, which may take its shutdown's next try)."""
    limit.lift()
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        count = hub.session_count()
        if count:
            try:
                hub.wait_session(count).wait_for(MsgType.CLIENT_READY, timeout=1)
                return
            except TimeoutError:
                pass
        assert control(sandbox, 'EVT,<x eventId="96"/>') == "OK"
        try:
            hub.wait_session(count + 1, timeout=1)
        except TimeoutError:
            pass
    raise AssertionError("the server was not connected once threads could be made:\n" + sandbox.read(LOG))


def test_threads_the_system_refuses_close_the_connection_not_the_process(sandbox):
    """The requests go through the pipes while the limit holds: their thread is always there,
    where the socket would take a slot of the limit for each request."""
    with HubServer(serial="HUB-1") as first, HubServer(serial="HUB-2") as second:
        write_config(sandbox, [], extra="[General]\nAutoRefreshLookupPeriod=100000\n")
        proc = start(sandbox)
        limit = ThreadLimit(proc.pid)
        try:
            # Not one thread more: the first connection cannot even have its start made.
            limit.hold()
            assert ask_by_pipe(sandbox, f"MANUAL HUB ADD,127.0.0.1:{first.port}") == "OK"
            sandbox.wait_log(LOG, "Connection 1 could not start:", proc=proc)
            assert ask_by_pipe(sandbox, "VERSION") == "5.4.9"
            connect_after_lift(sandbox, limit, first)

            # One thread more, once the first connection's threads have all started (the
            # upkeep runs now): the next connection has its reader, but not its writer.
            limit.hold(slack=1)
            assert ask_by_pipe(sandbox, f"MANUAL HUB ADD,127.0.0.1:{second.port}") == "OK"
            sandbox.wait_log(LOG, "could not start its writer thread", proc=proc)
            assert ask_by_pipe(sandbox, "VERSION") == "5.4.9"
            assert "could not start its reader thread" not in sandbox.read(LOG)
            connect_after_lift(sandbox, limit, second)
            assert proc.poll() is None
        finally:
            limit.close()
        stop(proc)


# A network of the test's own whose loopback drops every packet to 127.0.0.2: a connect
# there stays in progress until the client gives it up.
_SILENT_NETWORK = """set -e
ip link set lo up
nft add table inet silence
nft add chain inet silence in '{ type filter hook input priority 0 ; }'
nft add rule inet silence in ip daddr 127.0.0.2 drop
echo ready
exec sleep infinity
"""


@pytest.fixture
def silent_address_sandbox():
    """A sandbox in a network namespace where connects to 127.0.0.2 get no answer; yields the
    sandbox and the path of the namespace's TCP table."""
    holder = subprocess.Popen(["unshare", "--net", "sh", "-c", _SILENT_NETWORK], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        if holder.stdout.readline().strip() != "ready":
            pytest.skip("no network namespace with an nft rule: " + holder.stderr.read())
        box = Sandbox(netns=f"/proc/{holder.pid}/ns/net")
        try:
            yield box, f"/proc/{holder.pid}/net/tcp"
        finally:
            box.close()
    finally:
        holder.kill()
        holder.wait()


def connecting_to(tcp_table, host_hex, port):
    """True when the TCP table shows a connect to that address still waiting for its answer."""
    with open(tcp_table) as table:
        rows = [line.split() for line in table.read().splitlines()[1:]]
    return any(row[2] == f"{host_hex}:{port:04X}" and row[3] == "02" for row in rows)  # 02: SYN_SENT


def test_sigterm_ends_the_client_at_once_while_a_connect_waits(silent_address_sandbox):
    box, tcp_table = silent_address_sandbox
    write_config(box, ["127.0.0.2:4000"])
    proc = start(box)
    deadline = time.monotonic() + PATIENCE
    while not connecting_to(tcp_table, "0200007F", 4000):
        assert time.monotonic() < deadline, "no connect to 127.0.0.2:4000 under way"
        time.sleep(0.02)
    signalled = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=PATIENCE) == 0
    # The connect by itself gives up after 7 s; the exit does not wait for it.
    waited = time.monotonic() - signalled
    assert waited < 1.0, f"the client took {waited:.2f} s to end"
    assert "Could not connect" not in box.read(LOG)


# A network of the test's own with an address beyond loopback, so that a lookup asked to give
# only the families this machine has addresses of (AI_ADDRCONFIG) is really made.
_ADDRESSED_NETWORK = """set -e
ip link set lo up
ip link add pv0 type veth peer name pv1
ip addr add 192.0.2.1/24 dev pv0
ip link set pv0 up
ip link set pv1 up
echo ready
exec sleep infinity
"""

# Lays the test's resolver files over the system's inside the sandbox's mount namespace; where
# the system's is a link (into /run, say, which the sandbox replaced), over its target.
_RESOLVER_FILES = """set -e
for file in resolv.conf nsswitch.conf hosts; do
  target=$(readlink -f /etc/$file)
  mkdir -p "$(dirname "$target")"
  [ -e "$target" ] || : > "$target"
  mount --bind /tmp/resolver/$file "$target"
done
"""

# Two tries of 5 s: a lookup waits 10 s for this name server.
_RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n"
SILENT_NAME = "hub.example.org"
HUB_BY_NAME = f"{SILENT_NAME}:17602"


class SilentNameServer:
    """tests/peers/silent_name_server.py on 127.0.0.1:53 of a network namespace."""

    def __init__(self, netns):
        script = os.path.join(os.path.dirname(__file__), "..", "peers", "silent_name_server.py")
        self.proc = subprocess.Popen(["nsenter", "--net=" + netns, "/usr/bin/python3", script],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("silent name server did not start: " + self.proc.stderr.read())
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        for line in self.proc.stdout:
            with self.changed:
                self.lines.append(line.strip())
                self.changed.notify_all()

    def wait_query(self, name, timeout=PATIENCE):
        with self.changed:
            if not self.changed.wait_for(lambda: any(l.startswith(f"query {name} ") for l in self.lines), timeout):
                raise AssertionError(f"no query for {name} reached the name server: {self.lines}")

    def close(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def silent_name_sandbox():
    """A sandbox whose resolver asks only a name server that never answers; yields the sandbox
    and the SilentNameServer."""
    holder = subprocess.Popen(["unshare", "--net", "sh", "-c", _ADDRESSED_NETWORK], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        if holder.stdout.readline().strip() != "ready":
            pytest.skip("no network namespace with a veth pair: " + holder.stderr.read())
        netns = f"/proc/{holder.pid}/ns/net"
        names = SilentNameServer(netns)
        box = Sandbox(netns=netns)
        try:
            os.makedirs(box.path("/tmp/resolver"))
            box.write("/tmp/resolver/resolv.conf", _RESOLV_CONF)
            box.write("/tmp/resolver/nsswitch.conf", "hosts: files dns\n")
            box.write("/tmp/resolver/hosts", "127.0.0.1 localhost\n")
            laid = box.run(["sh", "-c", _RESOLVER_FILES])
            assert laid.returncode == 0, laid.stderr.decode()
            yield box, names
        finally:
            box.close()
            names.close()
    finally:
        holder.kill()
        holder.wait()


def lookup_threads(pid):
    """How many threads of the process are still looking a name up."""
    count = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                count += comm.read().strip() == "name lookup"
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended after the listing: when opened, or when read
    return count


# The lookup alone takes 10 s, and load only makes that longer. A plain client ends within
# 0.3 s even beside twelve busy loops; a sanitized one first scans its memory for leaks, which
# took up to 2.1 s on a machine loaded three times over.
LOOKUP_EXIT_BOUND = 5.0 if os.environ.get("PORTVANE_SANITIZED") else 1.0
SANITIZER_REPORTS = ("Sanitizer", "runtime error:")


def wait_ended_clean(proc):
    """When the client ended, which it must do with status 0 and, in a sanitized build, with
    no report: a lookup's thread still waiting at the exit holds nothing that leaks."""
    status = proc.wait(timeout=PATIENCE)
    ended = time.monotonic()
    err = proc.stderr.read().decode(errors="replace")
    assert status == 0, err
    assert not any(report in err for report in SANITIZER_REPORTS), err
    return ended


def start_waiting_for_its_name(box, names, extra=""):
    """A client with one server given by name, started and waiting for the name server."""
    write_config(box, [HUB_BY_NAME], extra=extra)
    proc = start(box)
    names.wait_query(SILENT_NAME)
    return proc


def test_sigterm_ends_the_client_at_once_while_a_name_lookup_waits(silent_name_sandbox):
    box, names = silent_name_sandbox
    proc = start_waiting_for_its_name(box, names)
    signalled = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    waited = wait_ended_clean(proc) - signalled
    assert waited < LOOKUP_EXIT_BOUND, f"the client took {waited:.2f} s to end"


def test_exit_answers_and_ends_the_client_at_once_while_a_name_lookup_waits(silent_name_sandbox):
    box, names = silent_name_sandbox
    proc = start_waiting_for_its_name(box, names)
    asked = time.monotonic()
    assert ask(box, "EXIT") == "OK"
    waited = wait_ended_clean(proc) - asked
    assert waited < LOOKUP_EXIT_BOUND, f"the client took {waited:.2f} s to answer and end"


def test_a_server_removed_while_its_name_lookup_waits_closes_at_once(silent_name_sandbox):
    """The connection closes without waiting for its lookup; the lookup's answer, when it
    comes, goes nowhere and says nothing."""
    box, names = silent_name_sandbox
    proc = start_waiting_for_its_name(box, names, extra="[General]\nAutoRefreshLookupPeriod=100000\n")
    asked = time.monotonic()
    assert ask(box, f"MANUAL HUB REMOVE,{HUB_BY_NAME}") == "OK"
    box.wait_log(LOG, f"Connection 1 to {HUB_BY_NAME} closed by this client", proc=proc)
    waited = time.monotonic() - asked
    assert waited < LOOKUP_EXIT_BOUND, f"the connection took {waited:.2f} s to close"
    assert lookup_threads(proc.pid) == 1
    deadline = time.monotonic() + PATIENCE
    while lookup_threads(proc.pid):
        assert time.monotonic() < deadline, "the lookup never ended"
        time.sleep(0.1)
    assert ask(box, "VERSION") == "5.4.9"
    text = box.read(LOG)
    assert "getaddrinfo" not in text and "Connect failure" not in text, text
    proc.send_signal(signal.SIGTERM)
    wait_ended_clean(proc)


def test_a_lookup_thread_the_system_refuses_fails_that_connect_not_the_process(silent_name_sandbox):
    """The requests go through the pipes while the limit holds: the socket would take a slot
    of the limit for each request."""
    box, names = silent_name_sandbox
    write_config(box, [], extra="[General]\nAutoRefreshLookupPeriod=100000\n")
    proc = start(box)
    limit = ThreadLimit(proc.pid)
    try:
        # Two threads more: the upkeep and the connection's reader, which connects; not the
        # reader's lookup.
        limit.hold(slack=2)
        assert ask_by_pipe(box, f"MANUAL HUB ADD,{HUB_BY_NAME}") == "OK"
        box.wait_log(LOG, f"Could not start a thread to look up {HUB_BY_NAME}: ", proc=proc)
        assert ask_by_pipe(box, "VERSION") == "5.4.9"
        assert names.lines == []
        # The connection closes as after any failed connect, and a later one looks again.
        limit.lift()
        deadline = time.monotonic() + PATIENCE
        while not names.lines:
            assert time.monotonic() < deadline, "no connection looked the name up again:\n" + box.read(LOG)
            assert control(box, 'EVT,<x eventId="96"/>') == "OK"
            time.sleep(0.5)
        names.wait_query(SILENT_NAME)
    finally:
        limit.close()
    proc.send_signal(signal.SIGTERM)
    wait_ended_clean(proc)


# NameLookup::kMaxLiveLookups: the most lookup threads the client keeps alive at once.
LOOKUP_THREAD_BOUND = 64


class LookupThreadSampler:
    """Counts the client's lookup threads over and over on a thread of the test's until
    stopped; most is the highest count seen, error what ended the counting early."""

    def __init__(self, pid):
        self.pid = pid
        self.most = 0
        self.samples = 0
        self.error = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    def _sample(self):
        try:
            while not self._stop.is_set():
                self.most = max(self.most, lookup_threads(self.pid))
                self.samples += 1
                time.sleep(0.005)
        except Exception as error:  # for the test to report
            self.error = error

    def stop(self):
        self._stop.set()
        self._thread.join()


def test_lookup_threads_stay_within_the_bound_while_servers_come_and_go(silent_name_sandbox):
    """Each server removed right after it was added leaves its lookup waiting for a name server
    that never answers. Past the bound a connect fails instead of starting one more thread,
    and its connection looks again on a later rescan like after any failed connect."""
    box, names = silent_name_sandbox
    write_config(box, [], extra="[General]\nAutoRefreshLookupPeriod=100000\n")
    proc = start(box)
    sampler = LookupThreadSampler(proc.pid)
    try:
        for number in range(300):
            hub = f"hub{number}.example.org:17602"
            assert ask(box, f"MANUAL HUB ADD,{hub}") == "OK"
            assert ask(box, f"MANUAL HUB REMOVE,{hub}") == "OK"
        refusal = f": {LOOKUP_THREAD_BOUND} name lookups are already under way, the most allowed at once\n"
        text = box.wait_log(LOG, refusal, proc=proc)
        assert re.search(r"Could not look up hub\d+\.example\.org:17602" + re.escape(refusal), text), text
        assert ask(box, "VERSION") == "5.4.9"

        # A server that stays, added while the bound is full (unless a place came free just
        # then): it reaches the name server once the lookups left behind have given up.
        assert ask(box, "MANUAL HUB ADD,late.example.org:17602") == "OK"
        deadline = time.monotonic() + PATIENCE
        while not any(line.startswith("query late.example.org ") for line in list(names.lines)):
            assert time.monotonic() < deadline, "the late server never looked its name up:\n" + box.read(LOG)
            assert ask(box, 'EVT,<x eventId="96"/>') == "OK"
            time.sleep(0.5)
        assert ask(box, "VERSION") == "5.4.9"
    finally:
        sampler.stop()
    assert sampler.error is None, repr(sampler.error)
    assert sampler.samples > 0
    assert sampler.most <= LOOKUP_THREAD_BOUND, f"{sampler.most} lookup threads at once"
    assert lookup_threads(proc.pid) <= LOOKUP_THREAD_BOUND
    signalled = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    waited = wait_ended_clean(proc) - signalled
    assert waited < LOOKUP_EXIT_BOUND, f"the client took {waited:.2f} s to end"
