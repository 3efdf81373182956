"""The emulated USB disk of the test server, checked on its own before it meets the kernel:
its descriptors read as USB says, and a whole Bulk-Only exchange over a real connection to the
hub gives what a mass-storage host expects."""

import socket
import struct

import pytest

import protocol_messages
from device_host import DeviceHost, disk_image
from protocol_server import HubServer, Message, MsgType, Peer
from usb_disk import BULK_IN, BULK_OUT, CBW, CBW_SIGNATURE, CSW, CSW_SIGNATURE, EPIPE, UsbDisk
from patience import PATIENCE


def walk(block):
    """(type, bytes) of every descriptor in a block, by bLength."""
    found, i = [], 0
    while i < len(block):
        length = block[i]
        assert length >= 2 and i + length <= len(block), f"bad bLength {length} at {i}"
        found.append((block[i + 1], block[i:i + length]))
        i += length
    return found


@pytest.mark.parametrize("speed,bcd,ep0,packet,companions", [
    ("full", 0x0200, 64, 64, 0),
    ("high", 0x0200, 64, 512, 0),
    ("super", 0x0320, 9, 1024, 2),
])
def test_descriptors_read_as_usb_says(speed, bcd, ep0, packet, companions):
    disk = UsbDisk(bytearray(64 * 512), speed=speed)
    device = disk.device_descriptor()
    length, kind, bcd_usb, _cls, _sub, _proto, max0, vid, pid, _bcd_dev, _m, _p, _s, configs = \
        struct.unpack("<BBHBBBBHHHBBBB", device)
    assert (length, kind, bcd_usb, max0, vid, pid, configs) == (18, 1, bcd, ep0, 0x1209, 0x0001, 1)

    config = disk.configuration_descriptor()
    assert struct.unpack_from("<H", config, 2)[0] == len(config)
    kinds = [k for k, _ in walk(config)]
    assert kinds.count(4) == 1 and kinds.count(5) == 2 and kinds.count(0x30) == companions
    interface = next(d for k, d in walk(config) if k == 4)
    assert tuple(interface[4:8]) == (2, 8, 6, 0x50)
    endpoints = {d[2]: (d[3], struct.unpack_from("<H", d, 4)[0]) for k, d in walk(config) if k == 5}
    assert endpoints == {BULK_IN: (2, packet), BULK_OUT: (2, packet)}
    assert disk.descriptor_area() == device + config

    # Only a high-speed device has a device qualifier; only the USB 3 one a BOS.
    qualifier = disk.control(struct.pack("<BBHHH", 0x80, 6, 0x0600, 0, 10))
    assert qualifier[0] == (0 if speed == "high" else -EPIPE)
    status, bos = disk.control(struct.pack("<BBHHH", 0x80, 6, 0x0F00, 0, 255))
    if speed == "super":
        assert status == 0 and struct.unpack_from("<H", bos, 2)[0] == len(bos)
        assert [d[2] for k, d in walk(bos[5:])] == [0x02, 0x03]
    else:
        assert status == -EPIPE
    # Strings: the language table, then UTF-16 texts; a short wLength cuts the answer.
    assert disk.control(struct.pack("<BBHHH", 0x80, 6, 0x0300, 0, 255)) == (0, bytes([4, 3, 9, 4]))
    status, product = disk.control(struct.pack("<BBHHH", 0x80, 6, 0x0302, 0x0409, 255))
    assert product[2:].decode("utf-16-le") == "RAM Disk" and product[0] == len(product)
    assert disk.control(struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, 8)) == (0, device[:8])
    assert disk.control(struct.pack("<BBHHH", 0xA1, 0xFE, 0, 0, 1)) == (0, b"\0")
    assert disk.control(struct.pack("<BBHHH", 0x40, 0x99, 0, 0, 0))[0] == -EPIPE


class Client:
    """The client's side of the wire, by hand: hello, ready, then transfers."""

    def __init__(self, port):
        self.peer = Peer(socket.create_connection(("127.0.0.1", port), timeout=10))
        self.peer.sock.settimeout(None)
        self.sequence = 0
        self.peer.send(Message(MsgType.CLIENT_HELLO, bytes(128)))
        self.peer.wait_for(MsgType.SERVER_HELLO)
        self.peer.send(Message(MsgType.CLIENT_READY))

    def send(self, request, reply_type, timeout=PATIENCE):
        count = sum(1 for m in self.peer.messages() if m.type == reply_type) + 1
        self.peer.send(request)
        reply = self.peer.wait_for(reply_type, timeout=timeout, count=count)
        assert reply.request_id == request.request_id and reply.device_address == request.device_address
        return reply

    def control(self, address, setup):
        self.sequence += 1
        reply = self.send(protocol_messages.ctrl_transfer(address, self.sequence, setup), MsgType.CTRL_TRANSFER_ACK)
        status, actual = struct.unpack_from("<iI", reply.payload, 8)
        assert reply.payload[:8] == setup and actual == len(reply.payload) - 16
        return status, reply.payload[16:]

    def bulk(self, address, endpoint, length_or_data):
        data = b"" if isinstance(length_or_data, int) else bytes(length_or_data)
        length = length_or_data if isinstance(length_or_data, int) else len(data)
        self.sequence += 1
        reply = self.send(protocol_messages.bulk_int_transfer(address, self.sequence, endpoint, 3, length, data=data),
                          MsgType.BULK_INT_TRANSFER_ACK)
        (result,) = struct.unpack_from("<i", reply.payload)
        return result, reply.payload[4:]

    def clear_halt(self, address, endpoint):
        self.sequence += 1
        reply = self.send(protocol_messages.clear_halt(address, self.sequence, endpoint), MsgType.CLEAR_HALT_ACK)
        return struct.unpack("<i", reply.payload)[0]

    def scsi(self, address, cb, length=0, out=None, tag=0x1234):
        """One Bulk-Only command: (data, CSW status, residue); a stalled data phase is
        cleared as a host does."""
        length = len(out) if out is not None else length
        flags = 0x80 if out is None and length else 0
        assert self.bulk(address, BULK_OUT, CBW.pack(CBW_SIGNATURE, tag, length, flags, 0, len(cb),
                                                     cb.ljust(16, b"\0")))[0] == CBW.size
        data = b""
        if out is not None:
            assert self.bulk(address, BULK_OUT, out)[0] == len(out)
        elif length:
            result, data = self.bulk(address, BULK_IN, length)
            if result == -EPIPE:
                assert self.clear_halt(address, BULK_IN) == 0
                data = b""
        result, csw = self.bulk(address, BULK_IN, CSW.size)
        signature, got_tag, residue, status = CSW.unpack(csw)
        assert (result, signature, got_tag) == (CSW.size, CSW_SIGNATURE, tag)
        return data, status, residue

    def close(self):
        self.peer.close()


@pytest.fixture
def hub():
    host = DeviceHost([(5, UsbDisk(disk_image(5, 64 * 1024), speed="high"))])
    with HubServer(device_host=host) as server:
        yield server, host


def test_bind_then_a_whole_bulk_only_session(hub):
    server, host = hub
    client = Client(server.port)
    announced = client.peer.wait_for(MsgType.DEVICE_INFO)
    assert announced.device_address == 5 and announced.payload[136] == 1
    assert struct.unpack_from("<HH", announced.payload) == (0x1209, 0x0001)
    assert tuple(announced.payload[221:226]) == (1, 1, 8, 6, 0x50)

    client.peer.send(Message(MsgType.USE_DEVICE, device_address=5))
    ack = client.peer.wait_for(MsgType.DEVICE_BIND_ACK)
    disk = host.devices[5].disk
    assert struct.unpack_from("<iB", ack.payload) == (1, 2)
    assert ack.payload[5:5 + 65553] == disk.descriptor_area().ljust(65553, b"\0")
    assert ack.payload[65558:].split(b"\0")[0] == b"Portvane Test RAM Disk"
    in_use = client.peer.wait_for(MsgType.DEVICE_INFO, count=2)
    assert in_use.payload[136] == 3 and in_use.payload[137:153] == bytes(range(16))

    assert client.control(5, struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, 64)) == (0, disk.device_descriptor())
    assert client.control(5, struct.pack("<BBHHH", 0x00, 9, 1, 0, 0)) == (0, b"")

    inquiry, status, residue = client.scsi(5, bytes([0x12, 0, 0, 0, 36, 0]), 36)
    assert status == 0 and residue == 0 and inquiry[8:16] == b"Portvane"
    capacity, status, _ = client.scsi(5, bytes([0x25] + [0] * 9), 8)
    assert struct.unpack(">II", capacity) == (127, 512) and status == 0

    pattern = bytes((i * 13) & 0xFF for i in range(1024))
    write = struct.pack(">BBIBHB", 0x2A, 0, 100, 0, 2, 0)
    assert client.scsi(5, write, out=pattern)[1:] == (0, 0)
    read = struct.pack(">BBIBHB", 0x28, 0, 100, 0, 2, 0)
    assert client.scsi(5, read, 1024) == (pattern, 0, 0)
    assert client.scsi(5, struct.pack(">BBIBHB", 0x28, 0, 0, 0, 1, 0), 512)[0] == disk_image(5, 512)

    # Past the end: the data phase stalls, the host clears the halt, the status says failed
    # and REQUEST SENSE names the reason; then the disk goes on.
    past = struct.pack(">BBIBHB", 0x28, 0, 127, 0, 2, 0)
    assert client.scsi(5, past, 1024) == (b"", 1, 1024)
    assert BULK_IN in disk.cleared
    sense, status, _ = client.scsi(5, bytes([0x03, 0, 0, 0, 18, 0]), 18)
    assert (sense[0], sense[2] & 0x0F, sense[12], sense[13]) == (0x70, 5, 0x21, 0)
    # An operation code the disk does not serve, and a write past the end.
    assert client.scsi(5, bytes([0xA0] + [0] * 11), 0)[1] == 1
    assert client.scsi(5, bytes([0x03, 0, 0, 0, 18, 0]), 18)[0][12] == 0x20
    assert client.scsi(5, struct.pack(">BBIBHB", 0x2A, 0, 128, 0, 1, 0), out=bytes(512))[1:] == (1, 512)
    assert client.scsi(5, read, 1024) == (pattern, 0, 0)
    assert client.scsi(5, bytes([0x00] * 6))[1:] == (0, 0)

    # A CBW that is not one stalls both pipes until the class reset.
    assert client.bulk(5, BULK_OUT, b"junk")[0] == 4
    assert client.bulk(5, BULK_IN, 13)[0] == -EPIPE
    assert client.control(5, struct.pack("<BBHHH", 0x21, 0xFF, 0, 0, 0))[0] == 0
    assert client.clear_halt(5, BULK_IN) == 0 and client.clear_halt(5, BULK_OUT) == 0
    assert client.scsi(5, bytes([0x00] * 6))[1:] == (0, 0)

    abort = client.send(protocol_messages.abort_endpoint(5, BULK_IN), MsgType.ABORT_ENDPOINT_ACK)
    assert abort.payload == struct.pack("<i", 0) and disk.aborted == [BULK_IN]

    client.peer.send(Message(MsgType.STOP_USING_DEVICE, device_address=5))
    assert client.peer.wait_for(MsgType.DEVICE_UNBIND_ACK).payload == struct.pack("<i", 0)
    assert client.peer.wait_for(MsgType.DEVICE_INFO, count=3).payload[136] == 1
    client.close()


def test_a_device_is_bound_to_one_connection_and_freed_when_it_closes(hub):
    server, host = hub
    first, second = Client(server.port), Client(server.port)
    first.peer.send(Message(MsgType.USE_DEVICE, device_address=5))
    assert struct.unpack_from("<i", first.peer.wait_for(MsgType.DEVICE_BIND_ACK).payload)[0] == 1
    second.peer.wait_for(MsgType.DEVICE_INFO, count=2)
    second.peer.send(Message(MsgType.USE_DEVICE, device_address=5))
    assert second.peer.wait_for(MsgType.DEVICE_BIND_ACK).payload == struct.pack("<i", -1)
    # Transfers from a connection that does not hold the device are not answered.
    second.peer.send(protocol_messages.bulk_int_transfer(5, 1, BULK_IN, 3, 13))
    first.close()
    freed = second.peer.wait_for(MsgType.DEVICE_INFO, count=3)
    assert freed.payload[136] == 1 and host.devices[5].owner is None
    assert not [m for m in second.peer.messages() if m.type == MsgType.BULK_INT_TRANSFER_ACK]
    second.close()


def test_a_withheld_reply_comes_late_and_after_the_abort(hub):
    server, host = hub
    client = Client(server.port)
    client.peer.send(Message(MsgType.USE_DEVICE, device_address=5))
    client.peer.wait_for(MsgType.DEVICE_BIND_ACK)
    host.withhold(5, 0.5)
    read = struct.pack(">BBIBHB", 0x28, 0, 3, 0, 1, 0)
    client.bulk(5, BULK_OUT, CBW.pack(CBW_SIGNATURE, 9, 512, 0x80, 0, 10, read.ljust(16, b"\0")))
    client.peer.send(protocol_messages.bulk_int_transfer(5, 77, BULK_IN, 3, 512))
    client.peer.send(protocol_messages.abort_endpoint(5, BULK_IN))
    client.peer.wait_for(MsgType.ABORT_ENDPOINT_ACK)
    assert not [m for m in client.peer.messages() if m.type == MsgType.BULK_INT_TRANSFER_ACK and m.request_id == 77]
    late = client.peer.wait_for(MsgType.BULK_INT_TRANSFER_ACK, count=2)
    assert late.request_id == 77 and late.payload[4:] == disk_image(5, 4 * 512)[3 * 512:]
    assert host.devices[5].late_replies == [77]
    client.close()
