"""A remote USB disk used by the real kernel through our client: the test server (the Python
hub with emulated USB disks) and the client run on loopback inside the guest; the kernel's
vhci_hcd attaches what the client hands it, and everything is checked where a user would look:
the answers of the client, sysfs, /dev and the bytes read and written.

The tests run in file order and share one client where the story goes on."""

import os
import subprocess
import sys
import threading
import time

import pytest

from client_run import UNSERVED, Client
from device_host import disk_image
from kernel_usb import Failure, busy_vhci_ports, disk_of, disks_of, find_usb_device, read, run, wait_for
from scsi_generic import read_command

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers")
HOSTNAME = "pvhub"
HIGH = {"address": 1, "size_mib": 32, "speed": "high", "product_id": 1}
SUPER = {"address": 2, "size_mib": 32, "speed": "super", "product_id": 2}
MIB = 1024 * 1024
PING_TIMEOUT = 5


class Hub:
    """The Python hub as its own process (so it can be killed), reporting its events."""

    def __init__(self, port=0):
        import json
        argv = [sys.executable, os.path.join(PEERS, "protocol_server.py"), "hub", "--hostname", HOSTNAME,
                "--port", str(port), "--disk", json.dumps(HIGH), "--disk", json.dumps(SUPER)]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        first = self.proc.stdout.readline().split()
        if first[:1] != ["PORT"]:
            raise Failure(f"the hub did not start: {first}")
        self.port = int(first[1])
        self.lines = []
        self.times = []
        self.condition = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.condition:
                self.lines.append(line.strip())
                self.times.append(time.monotonic())
                self.condition.notify_all()

    def keep_log(self, name):
        """The reported lines with their times, without the pings, which say nothing a reader
        of a failed run needs."""
        with self.condition, open(name, "w") as out:
            out.writelines(f"{when:10.3f} {line}\n" for when, line in zip(self.times, self.lines)
                           if line.split()[2:3] != ["10"])

    def wait_line(self, prefix, timeout=30, after=0):
        """The first reported line from index after on that starts with prefix."""
        deadline = time.monotonic() + timeout
        with self.condition:
            while True:
                for line in self.lines[after:]:
                    if line.startswith(prefix):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(f"the hub reported no {prefix!r} within {timeout} s; last lines: {self.lines[-10:]}")
                self.condition.wait(left)

    def mark(self):
        with self.condition:
            return len(self.lines)

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def kill(self):
        self.proc.kill()
        self.proc.wait(10)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()


class World:
    hub = None
    client = None


@pytest.fixture(scope="module")
def world():
    world = World()
    world.hub = Hub()
    world.client = Client([f"127.0.0.1:{world.hub.port}"], ping_interval=1, ping_timeout=PING_TIMEOUT)
    answer = world.client.control(f"USE,{HOSTNAME}.999")
    if answer.startswith(UNSERVED):
        world.client.stop()
        world.hub.stop()
        pytest.fail(f"the client cannot use devices: USE answered {answer!r}", pytrace=False)
    yield world
    run(["sh", "-c", "dmesg > scenario-kernel.log"], check=False)
    world.client.keep_log("scenario-client.log")
    world.client.stop()
    world.hub.stop()
    world.hub.keep_log("scenario-hub.log")


def address(disk):
    return f"{HOSTNAME}.{disk['address']}"


def product(disk):
    return "%04x" % disk["product_id"]


def attach(world, disk):
    """USE, then the device's sysfs path and its /dev disk."""
    assert world.client.use(address(disk)) == "OK"
    path = world.client.attached("1209", product(disk))
    return path, disk_of(path)


def read_bytes(device, offset, length, timeout=120):
    run(["dd", f"if={device}", "of=/tmp/read.bin", "bs=64k", f"skip={offset // 65536}",
         f"count={length // 65536}", "iflag=direct"], timeout=timeout)
    with open("/tmp/read.bin", "rb") as data:
        return data.read()


def expected(disk, offset, length):
    return bytes(disk_image(disk["address"], offset + length)[offset:])


def all_ports_free():
    return not busy_vhci_ports()


def test_1_use_attaches_the_disk_and_the_kernel_enumerates_it(world):
    path, device = attach(world, HIGH)
    assert read(os.path.join(path, "idVendor")) == "1209"
    assert read(os.path.join(path, "idProduct")) == "0001"
    assert read(os.path.join(path, "speed")) == "480"
    assert read(os.path.join(path, "manufacturer")) == "Portvane Test"
    busy = busy_vhci_ports()
    assert len(busy) == 1 and busy[0][0] == "hs"
    assert os.path.exists(device)
    assert int(read(f"/sys/block/{device[5:]}/size")) * 512 == HIGH["size_mib"] * MIB
    world.hub.wait_line(f"BOUND 1 {HIGH['address']}")


def test_2_direct_writes_come_back_and_a_long_read_equals_the_image(world):
    device = disk_of(world.client.attached("1209", "0001"))
    pattern = os.urandom(MIB)
    with open("/tmp/pattern.bin", "wb") as out:
        out.write(pattern)
    # Beyond the first 16 MiB, which must still read as the image below.
    run(["dd", "if=/tmp/pattern.bin", f"of={device}", "bs=64k", "seek=320", "count=16", "oflag=direct"], timeout=120)
    assert read_bytes(device, 20 * MIB, MIB) == pattern
    assert read_bytes(device, 0, 16 * MIB, timeout=300) == expected(HIGH, 0, 16 * MIB)


def test_3_a_failing_command_is_a_check_condition_and_the_disk_goes_on(world):
    device = disk_of(world.client.attached("1209", "0001"))
    mark = world.hub.mark()
    blocks = HIGH["size_mib"] * MIB // 512
    past_end = bytes([0x28, 0, (blocks >> 24) & 0xFF, (blocks >> 16) & 0xFF, (blocks >> 8) & 0xFF, blocks & 0xFF,
                      0, 0, 8, 0])
    status, sense, data = read_command(device, past_end, 4096)
    assert status == 0x02, f"SCSI status {status:#x}"
    assert (sense[2] & 0x0F, sense[12], sense[13]) == (0x05, 0x21, 0x00)
    assert not data
    # The stalled data phase was cleared through the server.
    world.hub.wait_line(f"CLEAR-HALT 1 {HIGH['address']} 0x81", after=mark)
    assert read_bytes(device, 64 * 1024, 256 * 1024) == expected(HIGH, 64 * 1024, 256 * 1024)


def test_4_a_withheld_reply_is_unlinked_dropped_when_late_and_the_disk_recovers(world):
    device = disk_of(world.client.attached("1209", "0001"))
    timeout_file = f"/sys/block/{device[5:]}/device/timeout"
    with open(timeout_file, "w") as out:
        out.write("4")
    mark = world.hub.mark()
    try:
        world.hub.command(f"withhold {HIGH['address']} 8")
        world.hub.wait_line("WITHHOLDING", after=mark)
        started = time.monotonic()
        data = read_bytes(device, 3 * MIB, 64 * 1024, timeout=180)
        print(f"the read with a withheld reply took {time.monotonic() - started:.1f} s")
    finally:
        with open(timeout_file, "w") as out:
            out.write("30")
    world.hub.wait_line(f"WITHHOLD 1 {HIGH['address']}", after=mark)
    world.hub.wait_line(f"ABORT 1 {HIGH['address']}", after=mark)
    world.hub.wait_line(f"LATE 1 {HIGH['address']}", after=mark, timeout=30)
    assert data == expected(HIGH, 3 * MIB, 64 * 1024)
    # The late reply reached the client after its request was gone: nothing may come of it.
    time.sleep(1)
    assert read_bytes(device, 5 * MIB, MIB) == expected(HIGH, 5 * MIB, MIB)
    assert world.client.alive()


def kernel_messages():
    return run(["dmesg"]).stdout.splitlines()


@pytest.mark.parametrize("reply_type", [14, 27], ids=["control-reply", "clear-halt-reply"])
def test_4b_a_reply_of_another_kind_to_a_read_is_never_taken_for_its_data(world, reply_type):
    """A server that answers a read's data phase with a control reply full of 0xEE, or with a
    clear-halt reply: the kernel gets an error for that transfer, never the server's bytes nor
    a transfer that moved nothing, and recovers as after any transfer error."""
    device = disk_of(world.client.attached("1209", "0001"))
    mark = world.hub.mark()
    seen = len(kernel_messages())
    world.hub.command(f"lie {HIGH['address']} {reply_type}")
    world.hub.wait_line("LYING", after=mark)
    try:
        data = read_bytes(device, 7 * MIB, 64 * 1024, timeout=180)
    except Failure as error:
        # An I/O error is a right answer too; the server's bytes are not.
        print(f"the read with a lying reply failed: {error}")
        data = None
    world.hub.wait_line(f"LIE 1 {HIGH['address']}", after=mark)
    if data is not None:
        assert data == expected(HIGH, 7 * MIB, 64 * 1024)
    warnings = [line for line in kernel_messages()[seen:]
                if "WARNING" in line or "Call Trace" in line or "BUG" in line]
    assert not warnings, "\n".join(warnings)
    assert read_bytes(device, 9 * MIB, MIB) == expected(HIGH, 9 * MIB, MIB)
    assert world.client.alive()


def test_5_stop_using_detaches_and_frees_the_device(world):
    path = world.client.attached("1209", "0001")
    mark = world.hub.mark()
    assert world.client.control(f"STOP USING,{address(HIGH)}") == "OK"
    wait_for("every vhci port free", all_ports_free, 30)
    wait_for("disk gone", lambda: not disks_of(path) and not find_usb_device("1209", "0001", "vhci_hcd"), 30)
    world.hub.wait_line(f"RELEASED 1 {HIGH['address']}", after=mark)


def test_6_a_killed_server_detaches_within_the_ping_timeout(world):
    path, device = attach(world, HIGH)
    reader = subprocess.Popen(["dd", f"if={device}", "of=/dev/null", "bs=64k", "iflag=direct"],
                              stderr=subprocess.DEVNULL)
    time.sleep(1)
    killed = time.monotonic()
    world.hub.kill()
    wait_for("every vhci port free", all_ports_free, PING_TIMEOUT + 15)
    freed = time.monotonic() - killed
    assert freed <= PING_TIMEOUT + 10, f"port freed {freed:.1f} s after the server died"
    try:
        reader.wait(60)
    except subprocess.TimeoutExpired:
        reader.kill()
        raise
    assert not disks_of(path)
    assert world.client.control("VERSION") == "5.4.9"
    # The server comes back on the same port; the client finds it again.
    world.hub.keep_log("scenario-hub-killed.log")
    world.hub = Hub(world.hub.port)


def test_7_a_killed_client_frees_its_port(world):
    attach(world, HIGH)
    mark = world.hub.mark()
    world.client.keep_log("scenario-client-killed.log")
    world.client.kill()
    try:
        wait_for("every vhci port free", all_ports_free, 30)
        wait_for("device gone", lambda: not find_usb_device("1209", "0001", "vhci_hcd"), 30)
        released = world.hub.wait_line("RELEASED", after=mark)
        assert released.split()[2] == str(HIGH["address"])
    finally:
        world.client = Client([f"127.0.0.1:{world.hub.port}"], ping_interval=1, ping_timeout=PING_TIMEOUT)


def test_8_two_devices_read_in_parallel_each_return_their_own_image(world):
    high_path, high = attach(world, HIGH)
    super_path, superspeed = attach(world, SUPER)
    assert read(os.path.join(high_path, "speed")) == "480"
    assert read(os.path.join(super_path, "speed")) == "5000"
    assert sorted(p[0] for p in busy_vhci_ports()) == ["hs", "ss"]
    failures = []

    def read_all(name, device):
        try:
            run(["dd", f"if={device}", f"of=/tmp/{name}.bin", "bs=64k", "count=128", "iflag=direct"], timeout=300)
        except Failure as error:
            failures.append(str(error))

    threads = [threading.Thread(target=read_all, args=(n, d)) for n, d in (("high", high), ("super", superspeed))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(320)
    assert not failures
    for name, disk in (("high", HIGH), ("super", SUPER)):
        with open(f"/tmp/{name}.bin", "rb") as data:
            assert data.read() == expected(disk, 0, 8 * MIB), f"the {name} speed disk returned other bytes"
    for disk in (HIGH, SUPER):
        assert world.client.control(f"STOP USING,{address(disk)}") == "OK"
    wait_for("every vhci port free", all_ports_free, 30)
