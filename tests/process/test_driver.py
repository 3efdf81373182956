"""The client driver of the real client: made on first need (here by a debug command, which
asks for it like a use request does), its abstract socket "usbip_local" present only then, its
shutdown ahead of the connections' at EXIT, and a driver that cannot start."""

import socket
import time

from protocol_server import HubServer, MsgType
from test_connections import control, start, write_config
from patience import PATIENCE

# The driver's socket as /proc/net/unix shows an abstract name: "@" for the leading zero byte.
DRIVER_SOCKET = "@sbip_local"
MAKE_DRIVER = 'EVT,<StringPayload eventId="63" string="DRIVER,hello"/>'
FAILED_TEXT = ("The Portvane drivers could not be loaded.\n\n"
               "Try rebooting your machine and running Portvane again.")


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


def test_a_driver_that_cannot_start_is_reported_and_the_client_goes_on(sandbox):
    # Another process holds the driver's socket name in this network namespace.
    squatter = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    squatter.bind(b"\0sbip_local")
    squatter.listen(1)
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
