"""The server's side of emulated USB devices: announcing them, binding them to one client
connection, answering their transfers, releasing them.

Written from the wire format of the transfer messages (all little-endian, offsets in the
payload after the 33-byte header):

    MSG_CTRL_TRANSFER (13)       u32 endpoint 0, u32 flags, 8-byte setup, OUT data
    MSG_CTRL_TRANSFER_ACK (14)   8-byte setup echoed, s32 status, u32 actual length, IN data
    MSG_BULK_INT_TRANSFER (18)   u32 endpoint address, u8 flags, u32 pipe type, u32 length, OUT data
    MSG_BULK_INT_TRANSFER_ACK (19)  s32 result (bytes moved, or a negative status), IN data
    MSG_CLEAR_HALT (26)          u32 endpoint address;  MSG_CLEAR_HALT_ACK (27) s32 status
    MSG_ABORT_ENDPOINT (30)      u32 endpoint address;  MSG_ABORT_ENDPOINT_ACK (31) s32 status

A reply carries its request's request id and the device address. Binding: MSG_USE_DEVICE (25)
is answered with MSG_DEVICE_BIND_ACK (39) status 1, the speed byte and the descriptor area,
then MSG_DEVICE_INFO showing the device in use by that connection; MSG_STOP_USING_DEVICE (35)
with MSG_DEVICE_UNBIND_ACK (7) status 0 and MSG_DEVICE_INFO showing it free. A device whose
connection closes is free again.
"""

import struct
import threading

import protocol_messages
from protocol_server import MsgType
from usb_disk import SPEED_BYTE, UsbDisk

TRANSFER_TYPES = (MsgType.CTRL_TRANSFER, MsgType.BULK_INT_TRANSFER, MsgType.CLEAR_HALT, MsgType.ABORT_ENDPOINT)
STATE_PRESENT, STATE_IN_USE = 0x01, 0x02


def disk_image(tag, size):
    """A disk image whose every 512-byte block names the disk and itself: u32 tag, u32 block
    number, then bytes that depend on both, so a block read from the wrong disk or the wrong
    place never matches."""
    blocks = []
    filler = bytes(range(256)) * 3
    for number in range(size // 512):
        head = struct.pack("<II", tag, number)
        shift = (tag * 7 + number) & 0xFF
        blocks.append(head + filler[shift:shift + 504])
    return bytearray(b"".join(blocks))


def disk_from_description(description):
    """A UsbDisk from {"address", "size_mib" (default 32), "speed", "vendor_id", "product_id",
    "serial"}; the image is disk_image(address, size)."""
    address = int(description["address"])
    size = int(float(description.get("size_mib", 32)) * 1024 * 1024)
    return address, UsbDisk(disk_image(address, size), speed=description.get("speed", "high"),
                            vendor_id=int(description.get("vendor_id", 0x1209)),
                            product_id=int(description.get("product_id", 0x0001)),
                            serial=description.get("serial", f"PV{address:010d}"))


class HostedDevice:
    def __init__(self, address, disk):
        self.address = address
        self.disk = disk
        self.owner = None            # the HubSession that has it in use
        self.withheld = 0.0          # delay of the next data-phase bulk IN reply
        self.late_replies = []       # request ids answered after their delay
        self.lie = None              # reply type the next data-phase bulk IN is answered with
        self.lock = threading.Lock()


class DeviceHost:
    """The emulated devices of one server, shared by its sessions."""

    def __init__(self, devices=()):
        self.devices = {address: HostedDevice(address, disk) for address, disk in devices}
        self.lock = threading.Lock()

    def device_info(self, device, uuid=bytes(16)):
        disk = device.disk
        state = STATE_PRESENT | (STATE_IN_USE if device.owner is not None else 0)
        return protocol_messages.device_info(
            device.address, vendor_id=disk.vendor_id, product_id=disk.product_id, vendor=disk.strings[1],
            product=disk.strings[2], state=state, bound_uuid=uuid if device.owner is not None else bytes(16),
            configurations=1, interfaces=1, interface_class=8, interface_subclass=6, interface_protocol=0x50,
            serial=disk.strings[3])

    def announcements(self):
        with self.lock:
            return [self.device_info(device, self._uuid(device)) for device in self.devices.values()]

    @staticmethod
    def _uuid(device):
        return device.owner.uuid if device.owner is not None else bytes(16)

    def _broadcast(self, session, device):
        message = self.device_info(device, self._uuid(device))
        for other in session.server_sessions():
            other.send(message)

    # --- requests of a session -----------------------------------------------------------

    def handles(self, message):
        return message.device_address in self.devices and (
            message.type in TRANSFER_TYPES or message.type in (MsgType.USE_DEVICE, MsgType.STOP_USING_DEVICE))

    def handle(self, session, message):
        device = self.devices[message.device_address]
        if message.type == MsgType.USE_DEVICE:
            self._use(session, device)
        elif message.type == MsgType.STOP_USING_DEVICE:
            self._stop_using(session, device)
        elif device.owner is not session:
            session.report(f"NOT-BOUND {session.number} {device.address} {message.type}")
        else:
            self._transfer(session, device, message)

    def _use(self, session, device):
        with self.lock:
            if device.owner is not None and device.owner is not session:
                session.send(protocol_messages.bind_ack(device.address, -1))
                return
            device.owner = session
            disk = device.disk
        session.send(protocol_messages.bind_ack(device.address, 1, speed=SPEED_BYTE[disk.speed],
                                                descriptors=disk.descriptor_area(), name=disk.name))
        session.report(f"BOUND {session.number} {device.address}")
        self._broadcast(session, device)

    def _stop_using(self, session, device):
        with self.lock:
            if device.owner is not session:
                session.send(protocol_messages.unbind_ack(device.address, -1))
                return
            device.owner = None
        session.send(protocol_messages.unbind_ack(device.address, 0))
        session.report(f"RELEASED {session.number} {device.address}")
        self._broadcast(session, device)

    def session_closed(self, session):
        """Every device of a closed connection is free again."""
        freed = []
        with self.lock:
            for device in self.devices.values():
                if device.owner is session:
                    device.owner = None
                    freed.append(device)
        for device in freed:
            session.report(f"RELEASED {session.number} {device.address}")
            self._broadcast(session, device)

    def withhold(self, address, seconds):
        """Delays the next reply in a data phase from the device (bulk IN) by seconds, and
        still sends it then."""
        device = self.devices[address]
        with device.lock:
            device.withheld = seconds

    def lie(self, address, reply_type):
        """Answers the next data-phase bulk IN request of the device with a well-formed reply
        of another kind (MSG_CTRL_TRANSFER_ACK or MSG_CLEAR_HALT_ACK) carrying the request's id,
        the control reply with as many 0xEE bytes as the read asked for."""
        if reply_type not in (MsgType.CTRL_TRANSFER_ACK, MsgType.CLEAR_HALT_ACK):
            raise ValueError(f"no lie of type {reply_type}")
        device = self.devices[address]
        with device.lock:
            device.lie = reply_type

    @staticmethod
    def _lying_reply(reply_type, address, length, request_id):
        if reply_type == MsgType.CTRL_TRANSFER_ACK:
            return protocol_messages.ctrl_transfer_ack(address, bytes(8), 0, b"\xee" * length, request_id=request_id)
        return protocol_messages.clear_halt_ack(address, 0, request_id=request_id)

    # --- transfers -----------------------------------------------------------------------

    def _transfer(self, session, device, message):
        payload = message.payload
        disk = device.disk
        address, request_id = device.address, message.request_id
        answer, delay, lie = None, 0.0, None
        with device.lock:
            if message.type == MsgType.CTRL_TRANSFER and len(payload) >= 16:
                setup = payload[8:16]
                status, data = disk.control(setup, payload[16:])
                answer = protocol_messages.ctrl_transfer_ack(address, setup, status, data, request_id=request_id)
            elif message.type == MsgType.BULK_INT_TRANSFER and len(payload) >= 13:
                endpoint, _flags, _pipe, length = struct.unpack_from("<IBII", payload)
                if endpoint & 0x80:
                    data_phase = disk.phase == "data-in"
                    status, data = disk.bulk_in(endpoint, length)
                    if data_phase and data and device.withheld:
                        delay, device.withheld = device.withheld, 0.0
                    if data_phase and data and device.lie:
                        lie, device.lie = device.lie, None
                    result = len(data) if status == 0 else status
                else:
                    status, taken = disk.bulk_out(endpoint, payload[13:13 + length])
                    result, data = (taken if status == 0 else status), b""
                answer = protocol_messages.bulk_int_transfer_ack(address, result, data, request_id=request_id)
                if lie:
                    answer = self._lying_reply(lie, address, length, request_id)
            elif message.type == MsgType.CLEAR_HALT and len(payload) >= 4:
                (endpoint,) = struct.unpack_from("<I", payload)
                answer = protocol_messages.clear_halt_ack(address, disk.clear_halt(endpoint), request_id=request_id)
                session.report(f"CLEAR-HALT {session.number} {address} {endpoint:#04x}")
            elif message.type == MsgType.ABORT_ENDPOINT and len(payload) >= 4:
                (endpoint,) = struct.unpack_from("<I", payload)
                answer = protocol_messages.abort_endpoint_ack(address, disk.abort(endpoint), request_id=request_id)
                session.report(f"ABORT {session.number} {address} {endpoint:#04x}")
        if answer is None:
            session.report(f"SHORT {session.number} {address} {message.type} {len(payload)}")
            return
        if lie:
            session.report(f"LIE {session.number} {address} {request_id} {lie}")
        if delay:
            session.report(f"WITHHOLD {session.number} {address} {request_id}")
            timer = threading.Timer(delay, self._send_late, (session, device, answer))
            timer.daemon = True
            timer.start()
        else:
            session.send(answer)

    def _send_late(self, session, device, answer):
        with device.lock:
            device.late_replies.append(answer.request_id)
        session.report(f"LATE {session.number} {device.address} {answer.request_id}")
        session.send(answer)
