"""Debug mode of the real client: a debug run frames the kernel's log of USB traffic between
two markers in the system log, switches the USB core's usbfs_snoop parameter on and off, and
leaves the lines between the markers in /tmp/kelvara_driver.log.

Inside the sandbox the test stands in for the system: /dev/log is a socket of the test, whose
records the test appends to a /var/log/syslog of the namespace's own (as a log daemon would,
adding kernel lines while the switch is on), and /sys/module holds only the one parameter."""

import os
import threading
import time

import pytest

import test_connections as plain
from ipc_client import socket_request
from protocol_server import HubServer, MsgType
from patience import PATIENCE

LOG = plain.LOG
control = plain.control
TOGGLE = 'EVT,<ToggleDebugMode eventId="5"/>'
SNOOP = "/sys/module/usbcore/parameters/usbfs_snoop"
SYSLOG = "/var/log/syslog"
EXTRACT = "/tmp/kelvara_driver.log"
DONE = "Debugging information can be found on this machine in /tmp/kelvara_driver.log"


class SystemLogDaemon:
    """Appends every record sent to the sandbox's /dev/log to /var/log/syslog as one line, and
    kernel lines all the while usbfs_snoop reads Y, as the kernel would log traffic."""

    def __init__(self, box, with_file=True):
        self.box = box
        for setup in (["mount", "-t", "tmpfs", "tmpfs", "/var/log"], ["mount", "-t", "tmpfs", "tmpfs", "/sys/module"],
                      ["mkdir", "-p", os.path.dirname(SNOOP)], ["sh", "-c", f"echo N > {SNOOP}"]):
            assert box.run(setup).returncode == 0, setup
        if with_file:
            box.write(SYSLOG, "Jan  1 00:00:00 host kernel: before any run\n")
        self.records = []
        self.stopped = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        # Also when the test fails before it stops the daemon itself.
        box.before_close(self.stop)

    def _run(self):
        while not self.stopped:
            lines = []
            for record in self.box.syslog_lines()[len(self.records):]:
                self.records.append(record)
                lines.append(record.rstrip("\n") + "\n")
            if self.snoop() == "Y":
                lines.append("Jan  1 00:00:01 host kernel: usb 1-1: usbfs: USBDEVFS_BULK ep 0x81 len 64\n")
            if lines and self.box.exists(SYSLOG):
                with open(self.box.path(SYSLOG), "a") as log:
                    log.writelines(lines)
            time.sleep(0.05)

    def snoop(self):
        return self.box.read(SNOOP).strip()

    def wait_snoop(self, wanted, timeout=PATIENCE):
        """The switch is written just after the marker is sent."""
        deadline = time.monotonic() + timeout
        while self.snoop() != wanted:
            assert time.monotonic() < deadline, "usbfs_snoop stays %r" % self.snoop()
            time.sleep(0.02)

    def wait_record(self, text, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [r for r in self.records if text in r]
            if found:
                return found[0]
            time.sleep(0.02)
        raise AssertionError("no system log record with %r: %r" % (text, self.records))

    def stop(self):
        self.stopped = True
        self.thread.join(timeout=5)


def start_with_hubs(box, count):
    hubs = [HubServer(serial=f"SER-DEBUG-{n}") for n in range(count)]
    plain.write_config(box, [f"127.0.0.1:{hub.port}" for hub in hubs])
    proc = plain.start(box)
    for hub in hubs:
        hub.wait_session().wait_for(MsgType.CLIENT_READY)
    return proc, hubs


@pytest.mark.parametrize("servers,text", [
    (0, "Please connect to a server before using Debug Mode"),
    (2, "Please connect to only *one* server before using Debug Mode"),
])
def test_debug_mode_needs_exactly_one_server(syslog_sandbox, servers, text):
    box = syslog_sandbox
    daemon = SystemLogDaemon(box)
    proc, hubs = start_with_hubs(box, servers)
    assert control(box, TOGGLE) == "OK"
    box.wait_log(LOG, text, proc=proc)
    time.sleep(0.5)
    assert daemon.snoop() == "N"
    assert not any("vevo debug" in r for r in daemon.records)
    assert "defaulting to YES" not in box.read(LOG)
    plain.stop(proc)
    daemon.stop()
    for hub in hubs:
        hub.close()



def test_a_client_that_does_not_run_as_root_refuses_debug_mode(syslog_sandbox):
    """Only root may start a run, which logs every USB payload: the channels admit only root and
    the client's own user, so a client of another user must refuse."""
    box = syslog_sandbox
    daemon = SystemLogDaemon(box)
    # vhci_hcd files this user may use, so that the client starts without root.
    legacy = "/sys/devices/platform/vhci_hcd"
    assert box.run(["sh", "-c", f"mkdir -p {legacy} && for f in attach detach status; do : > {legacy}/$f; done && "
                                f"chmod 666 {legacy}/*"]).returncode == 0
    plain.write_config(box, [])
    os.chown(box.path("/tmp/c.ini"), 65534, 65534)
    proc = box.spawn(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", box.BINARY, "-l", LOG,
                      "-c", "/tmp/c.ini"])
    box.wait_log(LOG, plain.UP, proc=proc)
    # Root may still talk to it on the socket, which checks who is asking.
    assert socket_request(box, TOGGLE) == b"OK"
    box.wait_log(LOG, "Debug Mode needs the client to run as root", proc=proc)
    time.sleep(0.5)
    assert daemon.snoop() == "N"
    assert not any("vevo debug" in r for r in daemon.records)
    proc.terminate()
    proc.wait(timeout=20)
    daemon.stop()


def test_a_debug_run_is_framed_switched_and_extracted(syslog_sandbox):
    box = syslog_sandbox
    daemon = SystemLogDaemon(box)
    # Someone else's link at the extract's place is replaced, never written through.
    box.write("/tmp/victim", "keep\n")
    os.symlink("/tmp/victim", box.path(EXTRACT))
    proc, hubs = start_with_hubs(box, 1)

    assert control(box, TOGGLE) == "OK"
    start = daemon.wait_record("vevo debug on ")
    start_time = start.split("vevo debug on ", 1)[1].rsplit(", 1", 1)[0]
    assert start_time.isdigit() and abs(int(start_time) / 1e6 - time.time()) < 60
    daemon.wait_snoop("Y")
    assert "Would you like to use Debug Mode? -> defaulting to YES" in box.read(LOG)

    assert control(box, TOGGLE) == "OK"
    daemon.wait_record(f"vevo debug off {start_time}, 0")
    box.wait_log(LOG, DONE, proc=proc)
    assert daemon.snoop() == "N"
    extract = box.read(EXTRACT).splitlines()
    assert f"vevo debug on {start_time}, 1" in extract[0]
    assert f"vevo debug off {start_time}, 0" in extract[-1]
    assert any("USBDEVFS_BULK" in line for line in extract[1:-1])
    assert not any("before any run" in line for line in extract)
    assert os.stat(box.path(EXTRACT)).st_mode & 0o7777 == 0o600
    assert not os.path.islink(box.path(EXTRACT))
    assert box.read("/tmp/victim") == "keep\n"
    # Switching off asked nothing.
    assert box.read(LOG).count("defaulting to YES") == 1
    plain.stop(proc)
    daemon.stop()
    hubs[0].close()


def test_without_a_system_log_file_the_user_is_told_so(syslog_sandbox):
    """Debian 12 logs to the journal unless a log daemon writes /var/log/syslog."""
    box = syslog_sandbox
    daemon = SystemLogDaemon(box, with_file=False)
    proc, hubs = start_with_hubs(box, 1)
    assert control(box, TOGGLE) == "OK"
    daemon.wait_record("vevo debug on ")
    assert control(box, TOGGLE) == "OK"
    box.wait_log(LOG, "Debugging information could not be collected: cannot read /var/log/syslog "
                      "(No such file or directory)", proc=proc)
    assert DONE not in box.read(LOG)
    assert daemon.snoop() == "N"
    plain.stop(proc)
    daemon.stop()
    hubs[0].close()


DROPPED = "Event 58 dropped: its payload is not a QualifiedAddressPayload"


def test_debug_lines_are_written_only_during_a_debug_run(syslog_sandbox):
    """A debug line (here: an event dropped because its data is of the wrong class) stays out of
    a normal run's log and is written while debug mode is on."""
    box = syslog_sandbox
    daemon = SystemLogDaemon(box)
    proc, hubs = start_with_hubs(box, 1)

    def provoke(mark):
        assert control(box, 'EVT,<StringPayload eventId="58" string="x"/>') == "OK"
        # Events are handled in order: once the refusal of this script key is in the log, the
        # dropped event before it has been handled too.
        assert control(box, f'EVT,<AddressConnIdStringPayload eventId="3" address="1" connectionId="1" '
                            f'string="{mark}=x"/>') == "OK"
        return box.wait_log(LOG, f'Event script key "{mark}" refused', proc=proc)

    assert DROPPED not in provoke("normal")
    assert control(box, TOGGLE) == "OK"
    assert DROPPED in provoke("debugging")
    assert control(box, TOGGLE) == "OK"
    box.wait_log(LOG, DONE, proc=proc)
    assert provoke("normal_again").count(DROPPED) == 1
    plain.stop(proc)
    daemon.stop()
    hubs[0].close()
