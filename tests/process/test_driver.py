"""The client driver of the real client: made on first need (here by a debug command, which
asks for it like a use request does), its abstract socket "usbip_local" present only then, its
shutdown ahead of the connections' at EXIT, and a driver that cannot start, also while servers
send transfer replies that the connection threads hand to whatever driver they find."""

import random
import re
import socket
import threading
import time

import protocol_messages as pm
from ipc_client import ask_by_pipe
from protocol_server import HubServer, MsgType
from test_connections import LOG, control, start, write_config
from thread_limit import ThreadLimit
from patience import PATIENCE

# The driver's socket as /proc/net/unix shows an abstract name: "@" for the leading zero byte.
DRIVER_SOCKET = "@sbip_local"
MAKE_DRIVER = 'EVT,<StringPayload eventId="63" string="DRIVER,hello"/>'
FAILED_TEXT = ("The Portvane drivers could not be loaded.\n\n"
               "Try rebooting your machine and running Portvane again.")
SANITIZER_REPORTS = ("AddressSanitizer", "LeakSanitizer", "runtime error:")


def driver_socket_listed():
    with open("/proc/net/unix") as table:
        return any(line.split()[-1] == DRIVER_SOCKET for line in table.readlines()[1:] if len(line.split()) > 7)


def wait_until(condition, timeout=PATIENCE):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def test_the_driver_is_made_on_first_need_and_ends_before_the_connections(sandbox):
    with HubServer(serial="HUB-D") as hub:
        write_config(sandbox, [f"127.0.0.1:{hub.port}"])
        proc = start(sandbox)
        session = hub.wait_session()
        session.wait_for(MsgType.CLIENT_READY)
        assert not driver_socket_listed()
        assert control(sandbox, MAKE_DRIVER) == "OK"
        assert wait_until(driver_socket_listed)
        # A second request makes no second driver.
        assert control(sandbox, MAKE_DRIVER) == "OK"
        assert control(sandbox, "VERSION") == "5.4.9"
        assert control(sandbox, "EXIT") == "OK"
        # Every thread of the driver ends: the process can end at all, with status 0.
        assert proc.wait(timeout=20) == 0
        assert session.wait_closed()
        assert not driver_socket_listed()


def squat_driver_socket():
    """Another process's socket on the driver's name in this network namespace: any local user
    can take it first, and the driver's start then fails."""
    squatter = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    squatter.bind(b"\0sbip_local")
    squatter.listen(1)
    return squatter


def test_a_driver_that_cannot_start_is_reported_and_the_client_goes_on(sandbox):
    squatter = squat_driver_socket()
    try:
        write_config(sandbox, [])
        proc = start(sandbox)
        assert control(sandbox, MAKE_DRIVER) == "OK"
        assert control(sandbox, "VERSION") == "5.4.9"
        assert control(sandbox, "EXIT") == "OK"
        out, _err = proc.communicate(timeout=20)
        assert proc.returncode == 0
        assert FAILED_TEXT in out.decode()
        log = sandbox.read("/tmp/client.log")
        assert "bind unix domain socket server, error 98 (Address already in use)" in log
    finally:
        squatter.close()


def test_replies_nobody_asked_for_never_reach_a_driver_that_failed_to_start(sandbox):
    """The way a driver deleted after its failed start was once reached from a server
    connection's reader thread: the driver's name is taken, servers send transfer replies
    nobody asked for (the readers hand each to the driver, if there is one), and requests that
    need the driver come again and again, each making a driver that fails to start."""
    squatter = squat_driver_socket()
    hubs = [HubServer(serial=f"HUB-R{i}") for i in range(3)]
    stop = threading.Event()
    try:
        write_config(sandbox, [f"127.0.0.1:{hub.port}" for hub in hubs])
        proc = start(sandbox)
        sessions = [hub.wait_session() for hub in hubs]
        for session in sessions:
            session.wait_for(MsgType.CLIENT_READY)

        def unrequested_replies(session, seed):
            numbers = random.Random(seed)
            while not stop.is_set():
                request_id = numbers.randrange(1 << 32)
                session.send(pm.bulk_int_transfer_ack(42, 64, bytes(64), request_id=request_id))
                session.send(pm.ctrl_transfer_ack(42, bytes(8), 0, bytes(18), request_id=request_id + 1))

        senders = [threading.Thread(target=unrequested_replies, args=(session, n), daemon=True)
                   for n, session in enumerate(sessions)]
        for sender in senders:
            sender.start()
        def expect(request, answer):
            got = control(sandbox, request)
            if got != answer:
                proc.kill()
                err = proc.communicate(timeout=PATIENCE)[1].decode(errors="replace")
                raise AssertionError(f"{request!r} answered {got!r}; the client's standard error:\n{err[-6000:]}")

        # Device 42 of connection 1 in the plain number form.
        for attempt in range(100):
            expect(f"USE,{(1 << 32) + 42}", "FAILED")
            expect(MAKE_DRIVER, "OK")
        stop.set()
        for sender in senders:
            sender.join(PATIENCE)
        assert control(sandbox, "VERSION") == "5.4.9"
        assert control(sandbox, "EXIT") == "OK"
        out, err = proc.communicate(timeout=PATIENCE)
        err = err.decode(errors="replace")
        assert proc.returncode == 0, err
        for report in SANITIZER_REPORTS:
            assert report not in err, err
        assert FAILED_TEXT in out.decode()
    finally:
        stop.set()
        for hub in hubs:
            hub.close()
        squatter.close()


def test_driver_threads_the_system_refuses_fail_its_start_not_the_client(sandbox):
    """The driver's accept and transmit threads refused by a pids control group: the request
    that needed the driver gets the start failure, the client goes on serving, and a driver
    that could not start leaves nothing behind (its socket name is free for the next start).
    The requests go through the pipes: their thread is always there, so every slot the limit
    leaves is the driver's."""
    write_config(sandbox, [])
    proc = start(sandbox)
    limit = ThreadLimit(proc.pid)
    refused = []
    try:
        # No thread at all, then the accept thread but not the transmit thread.
        for slack, missing in ((0, "accept"), (1, "transmit")):
            limit.hold(slack=slack)
            assert ask_by_pipe(sandbox, MAKE_DRIVER) == "OK"
            sandbox.wait_log(LOG, f"The client driver could not start its {missing} thread", proc=proc)
            assert ask_by_pipe(sandbox, "VERSION") == "5.4.9"
            refused.append(missing)
            # Which start was refused, not only that one was: each attempt, one refusal.
            assert re.findall(r"The client driver could not start its (\w+) thread", sandbox.read(LOG)) == refused
            limit.lift()
            assert wait_until(lambda: not driver_socket_listed())
        assert control(sandbox, MAKE_DRIVER) == "OK"
        assert wait_until(driver_socket_listed)
    finally:
        limit.close()
    assert control(sandbox, "EXIT") == "OK"
    out, _err = proc.communicate(timeout=PATIENCE)
    assert proc.returncode == 0
    assert out.decode().count(FAILED_TEXT) == 2
