"""USB transfers through the real client, end to end: the fake vhci_hcd and its test kernels
(tests/peers/fake_vhci.py, usbip_kernel.py) on one side, the Python hub (protocol_server.py) on
the other. The hub announces devices, answers the client's use request with a bind
acknowledgement carrying the device's speed and descriptors, and the client attaches the
device through the attach file. Every request the kernel sends must reach the server as the
message the wire format gives, byte for byte, and every server reply must come back to the
kernel as the RET_SUBMIT the USB/IP format gives, byte for byte; what the client answers
itself (SET_ADDRESS, unlinks) must not reach the server."""

import errno
import fcntl
import os
import signal
import socket
import struct
import subprocess
import termios
import threading
import time

import pytest

import protocol_messages as pm
from ipc_client import Asking, ask
import usbip_kernel as uk
from protocol_server import HubDevice, HubServer, MsgType
from patience import PATIENCE

UP = "IPC available at /tmp/vedizuda"
LOG = "/tmp/client.log"
ADDRESS = 0x2A
IN, OUT = uk.DIR_IN, uk.DIR_OUT


# --- the device the hub serves ---------------------------------------------------------------

def endpoint(address, attributes, max_packet, interval=0):
    return struct.pack("<BBBBHB", 7, 5, address, attributes, max_packet, interval)


def interface(number, alternate, endpoints, cls=0xFF):
    return struct.pack("<BBBBBBBBB", 9, 4, number, alternate, endpoints, cls, 0, 0, 0)


def configuration(value, interfaces, body):
    return struct.pack("<BBHBBBBB", 9, 2, 9 + len(body), interfaces, value, 0, 0x80, 50) + body


DEVICE_DESCRIPTOR = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0, 0, 0, 64, 0x1234, 0x5678, 0x0100, 1, 2, 0, 2)
# Configuration 1: bulk 0x81/0x02, interrupt 0x83/0x04; interface 1 alternate 1 isochronous
# 0x85/0x06 behind a class-specific descriptor. Configuration 2 makes 0x81 an interrupt endpoint.
CONFIGURATION_1 = configuration(1, 2, interface(0, 0, 4) + endpoint(0x81, 2, 512) + endpoint(0x02, 2, 512) +
                                endpoint(0x83, 3, 64, 4) + endpoint(0x04, 3, 64, 4) + interface(1, 0, 0, 1) +
                                interface(1, 1, 2, 1) + bytes([7, 0x24, 1, 1, 1, 1, 0]) +
                                endpoint(0x85, 5, 192, 1) + endpoint(0x06, 5, 192, 1))
CONFIGURATION_2 = configuration(2, 1, interface(0, 0, 1) + endpoint(0x81, 3, 64, 1))
DESCRIPTORS = DEVICE_DESCRIPTOR + CONFIGURATION_1 + CONFIGURATION_2


# --- the rig ---------------------------------------------------------------------------------

def wait_message(session, predicate, timeout=PATIENCE, what="message", count=1):
    """Every message received that matches, once there are at least count of them."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = [m for m in session.peer.messages() if predicate(m)]
        if len(found) >= count:
            return found
        time.sleep(0.02)
    raise TimeoutError(f"no {what} at the server within {timeout} s")


class Rig:
    """A running client connected to one hub; use() attaches a device and returns its test
    kernel. server() compares the next message of a type with the one expected. A client
    with several hubs has a Rig for each."""

    def __init__(self, box, hub, proc):
        self.box, self.hub, self.proc = box, hub, proc
        self.name = hub.behaviour.hostname
        self.session = hub.wait_session()
        self.session.wait_for(MsgType.CLIENT_READY)
        self._compared = {}

    def bind(self, address=ADDRESS, speed=2, descriptors=DESCRIPTORS):
        """Asks the client to use the device ("USE" with its address text) and answers the use
        request as a server does: the bind acknowledgement, then the device's new state.
        Returns the answer to "USE"."""
        def asked(m):
            return m.type == MsgType.USE_DEVICE and m.device_address == address
        # Until the client has the hub's host name and device table, it does not know the name
        # and answers without asking the server: only then is "USE" given again. One that is
        # still running may have asked already, however long a busy machine took to get there.
        deadline = time.monotonic() + PATIENCE
        user = None
        while True:
            if user is None or user.done():
                user = Asking(self.box, f"USE,{self.name}.{address}")
            try:
                wait_message(self.session, asked, timeout=0.1)
                break
            except TimeoutError:
                if time.monotonic() >= deadline:
                    raise
        self.session.send(pm.bind_ack(address, 1, speed=speed, descriptors=descriptors, name="Relay Test Device"))
        self.session.send(device_info(address, state=3, bound_uuid=self.hub.behaviour.uuid))
        return user.answer()

    def use(self, address=ADDRESS, speed=2, descriptors=DESCRIPTORS):
        """bind(), then the test kernel of the device once the client has attached it."""
        before = len(self.box.vhci.attached())
        assert self.bind(address, speed, descriptors) == "OK"
        return self.box.vhci.wait_attach(count=before + 1)

    def server(self, expected, timeout=PATIENCE):
        count = self._compared.get(expected.type, 0) + 1
        got = self.session.wait_for(expected.type, timeout=timeout, count=count)
        self._compared[expected.type] = count
        assert got.pack().hex() == expected.pack().hex()
        return got

    def transfers_seen(self):
        return [m for m in self.session.peer.messages()
                if m.type in (MsgType.CTRL_TRANSFER, MsgType.BULK_INT_TRANSFER, MsgType.ISO_TRANSFER,
                              MsgType.ISO_TRANSFER_COMPACT, MsgType.CLEAR_HALT, MsgType.ABORT_ENDPOINT)]


QUICK_PINGS = "[Transport]\nPingInterval=1\nPingTimeout=10\n"


def start_client(box, hubs, transport=QUICK_PINGS):
    """The client, with the hubs as its manual servers and the [Transport] section given."""
    box.write("/tmp/c.ini", "[Settings]\nManualHubs=" + ",".join(f"127.0.0.1:{h.port}" for h in hubs) + "\n" +
              transport)
    return box.start_client("-c", "/tmp/c.ini", wait_for=UP)


def start_rig(box, hub):
    return Rig(box, hub, start_client(box, [hub]))


def device_info(address, **fields):
    return pm.device_info(address, product="Relay %d" % address, **fields)


def devices(*addresses):
    return [device_info(a, state=1) for a in addresses]


@pytest.fixture
def rig(vhci_sandbox):
    with HubServer(serial="SER-USBIP", after_ready=devices(*range(ADDRESS, ADDRESS + 6))) as hub:
        rig = start_rig(vhci_sandbox, hub)
        yield rig
        rig.proc.send_signal(signal.SIGTERM)
        assert rig.proc.wait(timeout=20) == 0


def round_trip(rig, request, expected, reply, ret):
    """The server receives expected, answers reply, the kernel receives ret (bytes)."""
    got = rig.server(expected)
    reply.request_id = got.request_id
    rig.session.send(reply)
    assert request.wait().raw.hex() == ret.hex()


# --- transfers -------------------------------------------------------------------------------

def test_attach_line_and_control_requests(rig):
    device = rig.use(speed=2)
    assert device.speed == 3 and device.port < 15 and 4 <= device.devid <= 254
    sockfd = int(rig.box.vhci.status_text().splitlines()[1 + device.port].split()[5])
    assert rig.box.vhci.writes == [("attach", f"{device.port} {sockfd} {device.devid} 3", 0)]
    d = device.devid

    setup = uk.setup_packet(0x80, 6, 0x0100, 0, 18)
    request = device.submit(0, IN, 18, setup=setup, flags=uk.URB_DIR_IN)
    round_trip(rig, request, pm.ctrl_transfer(ADDRESS, request.seqnum, setup),
               pm.ctrl_transfer_ack(ADDRESS, setup, 0, DEVICE_DESCRIPTOR),
               uk.ret_submit(request.seqnum, d, IN, 0, actual_length=18) + DEVICE_DESCRIPTOR)

    setup = uk.setup_packet(0x40, 0x21, 0x0102, 3, 8)
    request = device.submit(0, OUT, data=b"vendorOK", setup=setup, flags=uk.URB_SHORT_NOT_OK)
    round_trip(rig, request, pm.ctrl_transfer(ADDRESS, request.seqnum, setup, flags=2, data=b"vendorOK"),
               pm.ctrl_transfer_ack(ADDRESS, setup, 0, actual=8),
               uk.ret_submit(request.seqnum, d, OUT, 0, actual_length=8))

    # A stall is passed on as the server gives it.
    setup = uk.setup_packet(0x80, 6, 0x0600, 0, 10)
    request = device.control(setup)
    round_trip(rig, request, pm.ctrl_transfer(ADDRESS, request.seqnum, setup),
               pm.ctrl_transfer_ack(ADDRESS, setup, -uk.EPIPE),
               uk.ret_submit(request.seqnum, d, IN, 0, status=-uk.EPIPE))

    # SET_ADDRESS is answered by the client itself.
    request = device.control(uk.setup_packet(0x00, 5, 7))
    assert request.wait().raw.hex() == uk.ret_submit(request.seqnum, d, OUT, 0).hex()

    # CLEAR_FEATURE(ENDPOINT_HALT) becomes a clear-halt; another feature stays a control transfer.
    request = device.control(uk.setup_packet(0x02, 1, 0, 0x81))
    round_trip(rig, request, pm.clear_halt(ADDRESS, request.seqnum, 0x81),
               pm.clear_halt_ack(ADDRESS, 0), uk.ret_submit(request.seqnum, d, OUT, 0))
    setup = uk.setup_packet(0x02, 1, 1, 0x81)
    request = device.control(setup)
    round_trip(rig, request, pm.ctrl_transfer(ADDRESS, request.seqnum, setup),
               pm.ctrl_transfer_ack(ADDRESS, setup, 0), uk.ret_submit(request.seqnum, d, OUT, 0))

    assert not [m for m in rig.transfers_seen() if m.type == MsgType.CTRL_TRANSFER and m.payload[9] == 5]
    assert device.errors == []


BULK_INT_CASES = [
    # name, ep, direction, kernel flags, buffer (bytes for OUT, a length for IN), pipe type, F,
    # server result and data, expected status, actual length and data at the kernel
    ("bulk in short", 1, IN, uk.URB_SHORT_NOT_OK | uk.URB_DIR_IN, 512, 3, 2, 100, bytes(range(100)), 0, 100),
    ("bulk in 64 KiB", 1, IN, uk.URB_DIR_IN, 65536, 3, 0, 65536, os.urandom(65536), 0, 65536),
    ("bulk out", 2, OUT, uk.URB_ZERO_PACKET, os.urandom(512), 3, 0, 512, b"", 0, 512),
    ("bulk in stall", 1, IN, uk.URB_DIR_IN, 64, 3, 0, -uk.EPIPE, b"", -uk.EPIPE, 0),
    ("interrupt in", 3, IN, uk.URB_DIR_IN, 64, 1, 0, 8, b"\x01\x02\x03\x04\x05\x06\x07\x08", 0, 8),
    ("interrupt out", 4, OUT, 0, b"\xAA" * 8, 1, 0, 8, b"", 0, 8),
]


def test_bulk_and_interrupt_transfers(rig):
    device = rig.use()
    for name, ep, direction, flags, buffer, pipe, f, result, data, status, actual in BULK_INT_CASES:
        if direction == IN:
            request = device.submit(ep, IN, buffer, flags=flags)
            expected = pm.bulk_int_transfer(ADDRESS, request.seqnum, 0x80 | ep, pipe, buffer, f)
        else:
            request = device.submit(ep, OUT, data=buffer, flags=flags)
            expected = pm.bulk_int_transfer(ADDRESS, request.seqnum, ep, pipe, len(buffer), f, buffer)
        round_trip(rig, request, expected, pm.bulk_int_transfer_ack(ADDRESS, result, data),
                   uk.ret_submit(request.seqnum, device.devid, direction, ep, status, actual) + data)
    assert device.errors == []


def test_set_configuration_changes_the_endpoint_types(rig):
    device = rig.use()
    d = device.devid
    request = device.submit(1, IN, 64)
    round_trip(rig, request, pm.bulk_int_transfer(ADDRESS, request.seqnum, 0x81, 3, 64),
               pm.bulk_int_transfer_ack(ADDRESS, 0), uk.ret_submit(request.seqnum, d, IN, 1))
    setup = uk.setup_packet(0x00, 9, 2)
    request = device.control(setup)
    round_trip(rig, request, pm.ctrl_transfer(ADDRESS, request.seqnum, setup),
               pm.ctrl_transfer_ack(ADDRESS, setup, 0), uk.ret_submit(request.seqnum, d, OUT, 0))
    # In configuration 2 the same endpoint is an interrupt endpoint.
    request = device.submit(1, IN, 64)
    round_trip(rig, request, pm.bulk_int_transfer(ADDRESS, request.seqnum, 0x81, 1, 64),
               pm.bulk_int_transfer_ack(ADDRESS, 0), uk.ret_submit(request.seqnum, d, IN, 1))
    # An endpoint configuration 2 does not have is answered with an error, not left hanging.
    request = device.submit(2, OUT, data=b"x")
    reply = request.wait()
    assert reply.status < 0 and reply.actual_length == 0
    assert device.errors == []


def iso_ret(request, device, status, actual, start_frame, error_count, data, packets):
    """The RET_SUBMIT of an isochronous request: the kernel's offsets and lengths with the
    actual lengths and statuses given per packet."""
    descriptors = [(offset, length, a, s) for (offset, length), (a, s) in zip(request.packets, packets)]
    return uk.ret_submit(request.seqnum, device.devid, request.direction, request.ep, status, actual, start_frame,
                         len(packets), error_count) + data + uk.iso_descriptors(descriptors)


def test_isochronous_transfers(rig):
    device = rig.use()
    first, third = os.urandom(100), os.urandom(192)

    # The worked case: packet lengths 192, 192, 192 with 100, 0 and 192 bytes received; once
    # as the full reply and once as the compact one.
    for reply_kind in ("full", "compact"):
        request = device.submit(5, IN, 576, iso=[192, 192, 192], start_frame=100,
                                flags=uk.URB_ISO_ASAP | uk.URB_DIR_IN)
        expected = pm.iso_transfer(ADDRESS, request.seqnum, 0x85, 576, 100, [192, 192, 192], flags=4)
        packets = [(192, first, 0), (192, b"", -18), (192, third, 0)]
        reply = (pm.iso_ack(ADDRESS, packets, start_frame=105, error_count=1) if reply_kind == "full" else
                 pm.iso_compact_ack(ADDRESS, packets, start_frame=105, error_count=1))
        round_trip(rig, request, expected, reply,
                   iso_ret(request, device, 0, 292, 105, 1, first + third, [(100, 0), (0, -18), (192, 0)]))

    data = os.urandom(384)
    request = device.submit(6, OUT, data=data, iso=[192, 192], start_frame=7)
    round_trip(rig, request, pm.iso_transfer(ADDRESS, request.seqnum, 0x06, 384, 7, [192, 192], data=data),
               pm.iso_ack(ADDRESS, [(192, bytes(192), 0), (192, bytes(192), 0)], start_frame=7),
               iso_ret(request, device, 0, 384, 7, 0, b"", [(192, 0), (192, 0)]))

    # A negative result fails the whole transfer: no data, no actual lengths, the packet
    # statuses as the server gives them. The compact reply says so in its length word.
    for reply_kind in ("full", "compact"):
        request = device.submit(5, IN, 384, iso=[192, 192], start_frame=9, flags=uk.URB_DIR_IN)
        packets = [(192, os.urandom(50), -uk.EPROTO), (192, b"", -uk.EPROTO)]
        reply = (pm.iso_ack(ADDRESS, packets, start_frame=9, result=-uk.EPROTO) if reply_kind == "full" else
                 pm.iso_compact_ack(ADDRESS, [(192, b"", -uk.EPROTO)] * 2, start_frame=9, packed=-uk.EPROTO))
        round_trip(rig, request, pm.iso_transfer(ADDRESS, request.seqnum, 0x85, 384, 9, [192, 192]), reply,
                   iso_ret(request, device, -uk.EPROTO, 0, 9, 0, b"", [(0, -uk.EPROTO), (0, -uk.EPROTO)]))
    assert device.errors == []


def test_replies_that_claim_more_than_they_carry_fail_their_request_only(rig):
    device = rig.use()
    request = device.submit(1, IN, 64)
    rig.server(pm.bulk_int_transfer(ADDRESS, request.seqnum, 0x81, 3, 64))
    rig.session.send(pm.bulk_int_transfer_ack(ADDRESS, 100, bytes(100), request_id=request.seqnum))
    setup = uk.setup_packet(0x80, 6, 0x0100, 0, 18)
    second = device.control(setup)
    rig.server(pm.ctrl_transfer(ADDRESS, second.seqnum, setup))
    rig.session.send(pm.ctrl_transfer_ack(ADDRESS, setup, 0, data=bytes(4), actual=18, request_id=second.seqnum))
    for req in (request, second):
        reply = req.wait()
        assert reply.status < 0 and reply.actual_length == 0 and len(reply.raw) == 48
    # The device goes on.
    third = device.submit(3, IN, 8)
    round_trip(rig, third, pm.bulk_int_transfer(ADDRESS, third.seqnum, 0x83, 1, 8),
               pm.bulk_int_transfer_ack(ADDRESS, 1, b"\x07"), uk.ret_submit(third.seqnum, device.devid, IN, 3,
                                                                            actual_length=1) + b"\x07")
    assert device.errors == []


def test_unlink_of_a_pending_request(rig):
    device = rig.use()
    pending = device.submit(1, IN, 512, flags=uk.URB_DIR_IN)
    rig.server(pm.bulk_int_transfer(ADDRESS, pending.seqnum, 0x81, 3, 512))
    cancel = device.unlink(pending)
    assert cancel.wait().raw.hex() == uk.ret_unlink(cancel.seqnum, device.devid, IN, 1).hex()
    assert pending.reply is cancel.reply
    rig.server(pm.abort_endpoint(ADDRESS, 0x81))
    # The server's late answer and its acknowledgement of the abort reach nobody.
    rig.session.send(pm.bulk_int_transfer_ack(ADDRESS, 4, b"late", request_id=pending.seqnum))
    rig.session.send(pm.abort_endpoint_ack(ADDRESS, 0))

    answered = device.submit(2, OUT, data=b"next")
    round_trip(rig, answered, pm.bulk_int_transfer(ADDRESS, answered.seqnum, 0x02, 3, 4, data=b"next"),
               pm.bulk_int_transfer_ack(ADDRESS, 4), uk.ret_submit(answered.seqnum, device.devid, OUT, 2,
                                                                   actual_length=4))
    # An unlink of a request that was already answered gets no answer and sends nothing.
    late = device.unlink(answered)
    with pytest.raises(TimeoutError):
        late.wait(timeout=1)
    assert [m.type for m in rig.transfers_seen()].count(MsgType.ABORT_ENDPOINT) == 1
    assert device.errors == [] and device.pending() == [late]


def test_devices_on_both_root_hubs_share_seqnums_and_keep_their_replies(rig):
    # (speed byte of the bind acknowledgement, kernel speed, root hub)
    speeds = [(0, 1, "hs"), (1, 2, "hs"), (2, 3, "hs"), (3, 5, "ss")]
    attached = [rig.use(ADDRESS + i, speed=byte) for i, (byte, _kernel, _hub) in enumerate(speeds)]
    for device, (_byte, kernel, hub) in zip(attached, speeds):
        assert device.speed == kernel and (device.port >= 15) == (hub == "ss")
        assert rig.box.vhci.status_text().splitlines()[1 + device.port].split()[:3] == \
            [hub, "%04d" % device.port, "006"]
    assert len({d.devid for d in attached}) == 4
    usb2, usb3 = attached[0], attached[3]
    a, b = usb2.submit(1, IN, 16), usb3.submit(1, IN, 16)
    assert a.seqnum == b.seqnum == 1
    got = wait_message(rig.session, lambda m: m.type == MsgType.BULK_INT_TRANSFER and m.request_id == 1,
                       what="two requests", count=2)
    assert sorted(m.device_address for m in got) == [ADDRESS, ADDRESS + 3]
    # Answered in the opposite order, each with its own bytes.
    rig.session.send(pm.bulk_int_transfer_ack(ADDRESS + 3, 3, b"ss!", request_id=1))
    rig.session.send(pm.bulk_int_transfer_ack(ADDRESS, 3, b"hs!", request_id=1))
    assert b.wait().data == b"ss!" and a.wait().data == b"hs!"
    assert all(d.errors == [] for d in attached)


def test_a_refused_attach_tries_the_next_free_port_once(rig):
    rig.box.vhci.refuse_attach(errno.EBUSY)
    device = rig.use(ADDRESS, speed=3)
    refused, taken = rig.box.vhci.writes
    assert refused[0] == taken[0] == "attach" and refused[2] == errno.EBUSY and taken[2] == 0
    first_port = int(refused[1].split()[0])
    assert first_port >= 15 and device.port >= 15 and device.port != first_port

    # Refused twice: the device is released at the server and nothing stays attached.
    rig.box.vhci.refuse_attach(errno.EBUSY, errno.EINVAL)
    rig.bind(ADDRESS + 1, speed=3)
    wait_message(rig.session, lambda m: m.type == MsgType.STOP_USING_DEVICE and m.device_address == ADDRESS + 1,
                 what="stop-using request")
    assert [w[2] for w in rig.box.vhci.writes] == [errno.EBUSY, 0, errno.EBUSY, errno.EINVAL]
    assert rig.box.vhci.used_ports() == [device.port]


# --- detach ----------------------------------------------------------------------------------

def assert_detached(rig, device):
    assert rig.box.vhci.wait_detach() == device.port
    assert device.wait_closed()
    assert device.port not in rig.box.vhci.used_ports()


def test_an_unbind_acknowledgement_detaches_the_device(rig):
    device = rig.use()
    rig.session.send(pm.unbind_ack(ADDRESS, 0))
    assert_detached(rig, device)


def test_stop_using_detaches_the_device(rig):
    device = rig.use()
    user = Asking(rig.box, f"STOP USING,testhub.{ADDRESS}")
    wait_message(rig.session, lambda m: m.type == MsgType.STOP_USING_DEVICE and m.device_address == ADDRESS,
                 what="stop-using request")
    rig.session.send(pm.unbind_ack(ADDRESS, 0))
    rig.session.send(device_info(ADDRESS, state=1))
    assert_detached(rig, device)
    assert user.answer() == "OK"


def test_a_server_that_goes_away_detaches_its_devices(rig):
    first, second = rig.use(ADDRESS), rig.use(ADDRESS + 1)
    rig.session.close()
    detached = {rig.box.vhci.wait_detach(count=n) for n in (1, 2)}
    assert detached == {first.port, second.port}
    assert first.wait_closed() and second.wait_closed()


@pytest.mark.parametrize("when", ["after a transfer", "right after the attach write"])
def test_a_device_the_kernel_drops_is_released_at_the_server(rig, when):
    device = rig.use()
    if when == "after a transfer":
        request = device.submit(3, IN, 8)
        round_trip(rig, request, pm.bulk_int_transfer(ADDRESS, request.seqnum, 0x83, 1, 8),
                   pm.bulk_int_transfer_ack(ADDRESS, 0), uk.ret_submit(request.seqnum, device.devid, IN, 3))
    rig.box.vhci.drop(device)
    wait_message(rig.session, lambda m: m.type == MsgType.STOP_USING_DEVICE and m.device_address == ADDRESS,
                 what="stop-using request")


def test_a_device_the_kernel_drops_at_once_is_taken_back_after_a_growing_wait(vhci_sandbox):
    """A controller that drops every device as soon as it has it: auto-use takes the device
    back only after 1, 2, 4 s, and says so once per round instead of dozens of times a second."""
    box = vhci_sandbox
    box.vhci.drop_at_once()
    with HubServer(serial="SER-DROP", devices=[HubDevice(ADDRESS)]) as hub:
        box.write("/tmp/c.ini", f"[Settings]\nManualHubs=127.0.0.1:{hub.port}\n[AutoShare]\nAll=1\n")
        proc = box.start_client("-c", "/tmp/c.ini", wait_for=UP)
        # The waits of 1, 2 and 4 s come on top of the patience for the attaches themselves.
        box.vhci.wait_attach(timeout=PATIENCE + 7, count=4)
        # Taken by the controller before it answers each attach write: a later attach can only
        # come after the client saw the earlier one succeed, and then waited.
        times = box.vhci.attach_times
        for n, wait in enumerate([1, 2, 4]):
            assert times[n + 1] - times[n] >= wait, times
        box.wait_log(LOG, "auto-use waits 4 s", proc=proc)
        waits = [line.split("auto-use waits ")[1].split(" s")[0] for line in box.read(LOG).splitlines()
                 if "auto-use waits" in line]
        assert waits[:3] == ["1", "2", "4"], waits
        # A handful of lines a round: without the wait it was thousands in these seconds.
        assert len(box.read(LOG).splitlines()) < 100
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=PATIENCE) == 0


# --- what the kernel side must not be able to do ---------------------------------------------

HOSTILE_PDUS = [
    # name, PDU, the request it carries (None when the client must close the device's socket:
    # after an unknown command the stream cannot be followed)
    ("unknown command", struct.pack(">IIIII", 9, 1, 0, 0, 0) + bytes(28), None),
    ("negative OUT length", uk.cmd_submit(1, 0, OUT, 2, length=-1), uk.Request(uk.CMD_SUBMIT, 1, OUT, 2)),
    ("negative packet count", uk.cmd_submit(1, 0, IN, 5, length=192, packets=-1),
     uk.Request(uk.CMD_SUBMIT, 1, IN, 5, 192)),
    ("OUT length beyond a frame", uk.cmd_submit(1, 0, OUT, 2, length=0x7FFFFFFF),
     uk.Request(uk.CMD_SUBMIT, 1, OUT, 2, 0x7FFFFFFF)),
    ("IN length beyond a frame", uk.cmd_submit(1, 0, IN, 1, length=0x7FFFFFFF),
     uk.Request(uk.CMD_SUBMIT, 1, IN, 1, 0x7FFFFFFF)),
    ("1025 packets", uk.cmd_submit(1, 0, IN, 5, length=1025, packets=1025) +
     uk.iso_descriptors([(i, 1, 0, 0) for i in range(1025)]),
     uk.Request(uk.CMD_SUBMIT, 1, IN, 5, 1025, [(i, 1) for i in range(1025)])),
]


@pytest.mark.parametrize("name, pdu, carried", HOSTILE_PDUS, ids=[h[0] for h in HOSTILE_PDUS])
def test_hostile_kernel_requests_end_only_their_request_or_device(rig, name, pdu, carried):
    device, bystander = rig.use(ADDRESS), rig.use(ADDRESS + 1)
    device.send_raw(pdu[:8] + struct.pack(">I", device.devid) + pdu[12:], carried)
    if carried is None:
        assert device.wait_closed()
    else:
        # Refused with an error status, or the stream dropped: either way nothing hangs.
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline and not carried.answered and not device.wait_closed(0):
            time.sleep(0.02)
        assert device.wait_closed(0) or (carried.reply.status < 0 and carried.reply.actual_length == 0)
    assert device.errors == [] and not rig.transfers_seen()
    # Another device of the client goes on.
    probe = bystander.submit(3, IN, 8)
    round_trip(rig, probe, pm.bulk_int_transfer(ADDRESS + 1, probe.seqnum, 0x83, 1, 8),
               pm.bulk_int_transfer_ack(ADDRESS + 1, 0), uk.ret_submit(probe.seqnum, bystander.devid, IN, 3))


PROBE = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
s.connect(b"\0sbip_local")
try:
    s.sendall(bytes.fromhex(sys.argv[1]))
    print("EOF" if s.recv(48) == b"" else "DATA")
except socket.timeout:
    print("OPEN")
except OSError as error:
    print("EOF" if error.errno in (104, 32) else repr(error))
"""


@pytest.mark.parametrize("uid", [0, 65534])
def test_usbip_local_refuses_other_processes(rig, uid):
    device = rig.use()
    # A request that would be forwarded if the stranger's socket counted as a kernel device.
    pdu = uk.cmd_submit(1, device.devid, IN, 1, length=64)
    probe = subprocess.run(["/usr/bin/python3", "-c", PROBE, pdu.hex()], user=uid, capture_output=True, text=True,
                           timeout=20)
    assert probe.stdout.strip() == "EOF", probe.stderr
    assert not rig.transfers_seen()
    # The attached device still works.
    request = device.submit(3, IN, 8)
    round_trip(rig, request, pm.bulk_int_transfer(ADDRESS, request.seqnum, 0x83, 1, 8),
               pm.bulk_int_transfer_ack(ADDRESS, 0), uk.ret_submit(request.seqnum, device.devid, IN, 3))


# --- one device's trouble is its own ---------------------------------------------------------

def test_a_kernel_that_takes_no_replies_loses_its_device_not_the_connection(vhci_sandbox):
    """Default ping settings. A's kernel side reads nothing while the server sends twelve 64 KiB
    replies for A and then one for B: A is ended once the kernel write limit has passed and
    given back, and the connection, whose reader waited that long in the write, lives on
    with B."""
    box = vhci_sandbox
    with HubServer(serial="SER-STALL", after_ready=devices(ADDRESS, ADDRESS + 1)) as hub:
        rig = Rig(box, hub, start_client(box, [hub], transport=""))
        a, b = rig.use(ADDRESS), rig.use(ADDRESS + 1)
        a.stop_reading()
        for _ in range(12):
            a.submit(1, IN, 65536)
        asked = wait_message(rig.session, lambda m: m.type == MsgType.BULK_INT_TRANSFER and m.device_address == ADDRESS,
                             what="A's requests", count=12)
        probe = b.submit(3, IN, 8)
        wait_message(rig.session, lambda m: m.type == MsgType.BULK_INT_TRANSFER and m.device_address == ADDRESS + 1,
                     what="B's request")
        for request in asked:
            rig.session.send(pm.bulk_int_transfer_ack(ADDRESS, 65536, os.urandom(65536), request_id=request.request_id))
        rig.session.send(pm.bulk_int_transfer_ack(ADDRESS + 1, 1, b"\x5a", request_id=probe.seqnum))

        assert probe.wait().raw.hex() == (uk.ret_submit(probe.seqnum, b.devid, IN, 3, actual_length=1) + b"\x5a").hex()
        wait_message(rig.session, lambda m: m.type == MsgType.STOP_USING_DEVICE and m.device_address == ADDRESS,
                     what="stop-using request for A")
        assert box.vhci.wait_detach() == a.port
        log = box.wait_log(LOG, f"Device {ADDRESS} of connection 1 is detached and given back", proc=rig.proc)
        assert "Server ping timeout" not in log
        assert not rig.session.peer.closed_by_client
        assert box.vhci.used_ports() == [b.port] and b.errors == []
        rig.proc.send_signal(signal.SIGTERM)
        assert rig.proc.wait(timeout=20) == 0


SO_SNDBUFFORCE = 32  # Linux: root may set a send buffer beyond net.core.wmem_max
# What the client lets wait for one server before a sender is held.
SEND_QUEUE_LIMIT = 4 << 20


class Flood:
    """Bulk OUT requests of 64 KiB of random data from a thread of a device's test kernel, one
    after another, until its socket ends; the socket may hold backlog bytes of them unread."""

    def __init__(self, device, backlog):
        self.device = device
        # The kernel doubles what it is given.
        device.sock.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, backlog // 2)
        self._data = os.urandom(65536)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        try:
            while True:
                self.device.submit(2, OUT, data=self._data)
        except OSError:
            pass

    def wait_unread(self, count):
        """Waits until the client has left count bytes unread in the socket (SIOCOUTQ: as the
        kernel counts them, a little more than their bytes)."""
        deadline = time.monotonic() + PATIENCE
        while struct.unpack("i", fcntl.ioctl(self.device.sock.fileno(), termios.TIOCOUTQ, bytes(4)))[0] < count:
            if time.monotonic() > deadline:
                raise TimeoutError(f"the client went on taking requests for {PATIENCE} s")
            time.sleep(0.02)

    def join(self):
        self._thread.join(PATIENCE)
        assert not self._thread.is_alive()


def largest_tcp_send_buffer():
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        return int(f.read().split()[2])


def test_a_late_unbind_leaves_the_device_that_took_the_port_alone(vhci_sandbox):
    """Device A of server S1 is on port p. S1 reads nothing, so A's receive thread is held in a
    send to it and does not see the kernel give A up by itself; device B of S2 then gets p.
    S1's unbind of A, and then the end of S1's connection, must not reach p: B keeps its port,
    its socket and its server."""
    box = vhci_sandbox
    with HubServer(serial="SER-S1", hostname="hub1", after_ready=devices(ADDRESS)) as s1, \
            HubServer(serial="SER-S2", hostname="hub2", uuid=bytes(range(16, 32)),
                      after_ready=devices(ADDRESS + 1, ADDRESS + 2)) as s2:
        # S1 is connection 1, S2 connection 2, and no ping timeout ends S1's early.
        proc = start_client(box, [s1], transport="[Transport]\nPingInterval=1\nPingTimeout=600\n")
        first = Rig(box, s1, proc)
        assert ask(box, f"MANUAL HUB ADD,127.0.0.1:{s2.port}") == "OK"
        second = Rig(box, s2, proc)
        # Both of the USB 2 hub, A first: B is given the port A had, the hub's first free one.
        a = first.use(ADDRESS)
        # S1 reads nothing, and its socket's buffer cannot grow: the connection to S1 takes
        # at most the send queue's bound and the two TCP buffers from its senders. Half as
        # much again waiting in A's socket holds A's receive thread in a send long before it
        # can reach the socket's end, however it goes meanwhile.
        sock = first.session.peer.sock
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
        first.session.peer.stop_reading()
        capacity = SEND_QUEUE_LIMIT + largest_tcp_send_buffer() + sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
        flood = Flood(a, backlog=2 * capacity)
        flood.wait_unread(3 * capacity // 2)
        box.vhci.drop(a)
        flood.join()
        b = second.use(ADDRESS + 1)
        assert b.port == a.port
        assert f"Device {ADDRESS} of connection 1 left" not in box.read(LOG), "A's end was seen before B took its port"

        # S1 gives A to another client, then its connection ends.
        first.session.send(pm.unbind_ack(ADDRESS, 2))
        box.wait_log(LOG, "You were just kicked off", proc=proc)
        assert ask(box, f"MANUAL HUB REMOVE,127.0.0.1:{s1.port}") == "OK"
        deadline = time.monotonic() + PATIENCE
        while ask(box, "GET_CONNECTION_IP_AS_STRING,1") != "":
            assert time.monotonic() < deadline, "connection 1 did not end"
            time.sleep(0.05)
        # The driver detaches devices in order with attaches: once the next device is
        # attached, whatever the unbind and the connection's end did to A is done.
        second.use(ADDRESS + 2)
        assert [w for w in box.vhci.writes if w[0] == "detach"] == []
        assert b.port in box.vhci.used_ports() and not b.wait_closed(0)
        probe = b.submit(3, IN, 8)
        round_trip(second, probe, pm.bulk_int_transfer(ADDRESS + 1, probe.seqnum, 0x83, 1, 8),
                   pm.bulk_int_transfer_ack(ADDRESS + 1, 0), uk.ret_submit(probe.seqnum, b.devid, IN, 3))
        assert MsgType.STOP_USING_DEVICE not in [m.type for m in second.session.peer.messages()]
        assert f"Device {ADDRESS + 1} of connection 2 left the virtual host controller" not in box.read(LOG)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=20) == 0
