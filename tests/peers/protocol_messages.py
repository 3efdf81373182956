"""The messages of a session after the hello, written from the wire format alone.

Server to client: builders of what a server sends (device announcements, bind and unbind
answers, texts, configuration changes, transfer replies), so tests can script a server.
Client to server: the exact request a client must send for each of its requests, so tests can
compare what arrived with what the format says, header included.

All numbers are little-endian; offsets are payload offsets (the payload follows the 33-byte
header). Texts given as str are UTF-8; in a fixed-size field they are cut so that the field
ends with a zero byte. Texts given as bytes go in as they are (cut at the field's size only),
to imitate servers that fill a field to its last byte.
"""

import hashlib
import struct

from protocol_server import Message, MsgType, cut_or_pad, put_text, raw_bytes, text_bytes

# --- server to client ----------------------------------------------------------------------
#
# MSG_DEVICE_INFO (16); a server may send any prefix from 226 bytes on (older servers send
# fewer fields):
#
#     offset  size  field
#     0       2     USB vendor id
#     2       2     USB product id
#     4       64    vendor name
#     68      64    product name
#     132     4     device address
#     136     1     state bits (0x01, 0x02; others ignored by the client)
#     137     16    identity of the connection that uses the device
#     153     4     IPv4 address of the device's user
#     157     64    nickname
#     221     1     number of configurations
#     222     1     interfaces of the first configuration
#     223     1     class of the first interface
#     224     1     subclass of the first interface
#     225     1     protocol of the first interface
#     226     64    client id                                 (from 290 bytes)
#     290     16    IPv6 address of the device's user        (from 306 bytes)
#     306     128   USB serial number                        (from 434 bytes)
#     434     64    host name of the device's user           (from 498 bytes)
#     498     1     hide the user's details                  (from 499 bytes)

DEVICE_INFO_LENGTHS = (226, 290, 306, 434, 498, 499)
DEVICE_INFO_FULL_LENGTH = 499
CONFIG_CHANGED_FULL_LENGTH = 192
BIND_ACK_DESCRIPTOR_AREA = 65553


def _whole_text(text, terminate):
    """A text that is the whole payload: a str as UTF-8, bytes as they are, then a zero byte
    unless told otherwise."""
    data = text.encode("utf-8") if isinstance(text, str) else raw_bytes(text)
    return data + (b"\0" if terminate else b"")


def device_info(address, length=DEVICE_INFO_FULL_LENGTH, vendor_id=0x1234, product_id=0x5678, vendor="Acme",
                product="Widget", state=0, bound_uuid=bytes(16), bound_ip=bytes(4), nickname="",
                configurations=1, interfaces=1, interface_class=0, interface_subclass=0, interface_protocol=0,
                client_id="", bound_ip6=bytes(16), serial="", bound_hostname="", hide_client=False,
                header_address=None):
    """MSG_DEVICE_INFO announcing one device, cut to length payload bytes. The header's device
    address is the device's address unless header_address says otherwise."""
    p = bytearray(DEVICE_INFO_FULL_LENGTH)
    struct.pack_into("<HH", p, 0, vendor_id, product_id)
    put_text(p, 4, 64, vendor)
    put_text(p, 68, 64, product)
    struct.pack_into("<I", p, 132, address)
    p[136] = state & 0xFF
    p[137:153] = raw_bytes(bound_uuid, 16)
    p[153:157] = raw_bytes(bound_ip, 4)
    put_text(p, 157, 64, nickname)
    p[221:226] = bytes([configurations, interfaces, interface_class, interface_subclass, interface_protocol])
    put_text(p, 226, 64, client_id)
    p[290:306] = raw_bytes(bound_ip6, 16)
    put_text(p, 306, 128, serial)
    put_text(p, 434, 64, bound_hostname)
    p[498] = 1 if hide_client else 0
    return Message(MsgType.DEVICE_INFO, cut_or_pad(p, length),
                   device_address=address if header_address is None else header_address)


def bind_ack(address, status, speed=None, descriptors=b"", name=""):
    """MSG_DEVICE_BIND_ACK: s32 status at 0. With a speed, the whole answer the client's driver
    reads: u8 speed at 4, the 65553-byte descriptor area at 5 (device descriptor, then the
    configuration descriptors), the device's name with a zero byte at 65558."""
    payload = struct.pack("<i", status)
    if speed is not None:
        payload += bytes([speed]) + raw_bytes(descriptors, BIND_ACK_DESCRIPTOR_AREA) + name.encode() + b"\0"
    return Message(MsgType.DEVICE_BIND_ACK, payload, device_address=address)


def unbind_ack(address, status):
    """MSG_DEVICE_UNBIND_ACK: s32 status at 0 (0 or more: released; 2: taken from its user)."""
    return Message(MsgType.DEVICE_UNBIND_ACK, struct.pack("<i", status), device_address=address)


def server_message(text, terminate=True):
    """MSG_SERVER_MESSAGE: the whole payload is a text in the client's local encoding."""
    return Message(MsgType.SERVER_MESSAGE, _whole_text(text, terminate))


def server_message_box(text, lead=bytes(32), terminate=True):
    """MSG_SERVER_MESSAGE_BOX: 32 bytes the client does not read, then a local text."""
    return Message(MsgType.SERVER_MESSAGE_BOX, raw_bytes(lead, 32) + _whole_text(text, terminate))


def server_config_changed(name="Renamed Hub", serial="TESTSERIAL", farreach_available=0, farreach_enabled=0,
                          farreach_id=bytes(16), farreach_pin=bytes(4), farreach_authorized=0,
                          length=CONFIG_CHANGED_FULL_LENGTH):
    """MSG_SERVER_CONFIG_CHANGED, cut to length payload bytes:

        0    128  server name, UTF-8            169  1  Farreach available
        128  37   server serial, local text     170  1  Farreach enabled
        165  4    reserved                      171  16 Farreach identity
                                                187  4  Farreach PIN bytes
                                                191  1  Farreach authorization, signed"""
    p = bytearray(CONFIG_CHANGED_FULL_LENGTH)
    put_text(p, 0, 128, name)
    put_text(p, 128, 37, serial)
    p[169] = farreach_available
    p[170] = farreach_enabled
    p[171:187] = raw_bytes(farreach_id, 16)
    p[187:191] = raw_bytes(farreach_pin, 4)
    p[191] = farreach_authorized & 0xFF
    return Message(MsgType.SERVER_CONFIG_CHANGED, cut_or_pad(p, length))


def port_power_ack(result, address=0):
    """MSG_PORT_POWER_ACK: s32 result at 0."""
    return Message(MsgType.PORT_POWER_ACK, struct.pack("<i", result), device_address=address)


def time_in_use_ack(address, seconds):
    """MSG_GET_TIME_IN_USE_ACK: u64 at 0, the device's time in use as the server counts it."""
    return Message(MsgType.GET_TIME_IN_USE_ACK, struct.pack("<Q", seconds), device_address=address)


def server_admin_start(data):
    """MSG_SERVER_ADMIN_START: opaque bytes."""
    return Message(MsgType.SERVER_ADMIN_START, raw_bytes(data))


def remote_exec_response(data):
    """MSG_REMOTE_EXEC_RESPONSE: opaque bytes."""
    return Message(MsgType.REMOTE_EXEC_RESPONSE, raw_bytes(data))


def list_reverse_clients_ack(text, terminate=True):
    """MSG_LIST_REVERSE_CLIENTS_ACK: the whole payload is a UTF-8 text."""
    return Message(MsgType.LIST_REVERSE_CLIENTS_ACK, _whole_text(text, terminate))


def server_text(text, terminate=True):
    """MSG_SERVER_TEXT: the whole payload is a UTF-8 text."""
    return Message(MsgType.SERVER_TEXT, _whole_text(text, terminate))


def server_use_device(address):
    """MSG_SERVER_USE_DEVICE: header only, the device in the header."""
    return Message(MsgType.SERVER_USE_DEVICE, device_address=address)


def ctrl_transfer_ack(address, setup, status=0, data=b"", actual=None, request_id=0):
    """MSG_CTRL_TRANSFER_ACK: the request's 8 setup bytes at 0, s32 status at 8, u32 actual
    length at 12 (the data's length unless actual says otherwise), the data from 16."""
    data = raw_bytes(data)
    actual = len(data) if actual is None else actual
    payload = raw_bytes(setup, 8) + struct.pack("<iI", status, actual) + data
    return Message(MsgType.CTRL_TRANSFER_ACK, payload, device_address=address, request_id=request_id)


def get_config_descriptor_setup(length=255):
    """The setup packet of GET_DESCRIPTOR(configuration 0): device-to-host, standard."""
    return struct.pack("<BBHHH", 0x80, 6, 0x0200, 0, length)


def configuration_descriptor(interfaces):
    """A configuration descriptor followed by one 9-byte interface descriptor per entry
    (number, alternate setting, class, subclass, protocol), each with one bulk endpoint."""
    body = b""
    for number, alternate, cls, subclass, protocol in interfaces:
        body += bytes([9, 4, number, alternate, 1, cls, subclass, protocol, 0])
        body += bytes([7, 5, 0x81, 2, 0x00, 0x02, 0])
    total = 9 + len(body)
    return struct.pack("<BBHBBBBB", 9, 2, total, len({i[0] for i in interfaces}), 1, 0, 0x80, 50) + body


# MSG_ISO_TRANSFER_COMPACT_ACK (76) and MSG_ISO_TRANSFER_ACK (37):
#
#     0       4     76: X, the number of packed data bytes; 37: the result word (X carried over)
#     4       4     error count
#     8       4     start frame
#     12      12k   packet entries: u32 packet length, u32 actual length, s32 status
#     12+12k  ...   76: every packet's received bytes back to back (X bytes)
#                   37: one slot per packet, packet i at the sum of the packet lengths before it

def _iso_entries(packets):
    return b"".join(struct.pack("<IIi", length, len(raw_bytes(data)), status) for length, data, status in packets)


def iso_compact_ack(address, packets, request_id=0, error_count=0, start_frame=0, packed=None, tail=b""):
    """MSG_ISO_TRANSFER_COMPACT_ACK for packets [(packet length, received bytes, status)];
    packed overrides X, tail is appended (both to imitate broken servers)."""
    data = b"".join(raw_bytes(d) for _l, d, _s in packets)
    x = len(data) if packed is None else packed
    # X as a 32-bit word: negative for a failed transfer, or any value a broken server sends.
    payload = struct.pack("<IIi", x & 0xFFFFFFFF, error_count, start_frame) + _iso_entries(packets) + data + \
        raw_bytes(tail)
    return Message(MsgType.ISO_TRANSFER_COMPACT_ACK, payload, device_address=address, request_id=request_id)


def iso_ack(address, packets, request_id=0, error_count=0, start_frame=0, result=None):
    """MSG_ISO_TRANSFER_ACK with each packet's bytes in its slot and the rest of every slot
    zero; the result word is the number of received bytes unless result says otherwise (a
    negative result is an error of the whole transfer)."""
    data = bytearray()
    for length, received, _status in packets:
        data += raw_bytes(received).ljust(length, b"\0")
    received_total = sum(len(raw_bytes(d)) for _l, d, _s in packets)
    result = received_total if result is None else result
    payload = struct.pack("<IIi", result & 0xFFFFFFFF, error_count, start_frame) + _iso_entries(packets) + bytes(data)
    return Message(MsgType.ISO_TRANSFER_ACK, payload, device_address=address, request_id=request_id)


# Transfer replies. The request id of a reply is that of its request.

def bulk_int_transfer_ack(address, result, data=b"", request_id=0):
    """MSG_BULK_INT_TRANSFER_ACK: s32 result at 0 (bytes transferred, or a negative error),
    the IN data from 4."""
    return Message(MsgType.BULK_INT_TRANSFER_ACK, struct.pack("<i", result) + raw_bytes(data),
                   device_address=address, request_id=request_id)


def clear_halt_ack(address, status, request_id=0):
    """MSG_CLEAR_HALT_ACK: s32 status at 0."""
    return Message(MsgType.CLEAR_HALT_ACK, struct.pack("<i", status), device_address=address, request_id=request_id)


def abort_endpoint_ack(address, status=0, request_id=0):
    """MSG_ABORT_ENDPOINT_ACK: s32 status at 0."""
    return Message(MsgType.ABORT_ENDPOINT_ACK, struct.pack("<i", status), device_address=address,
                   request_id=request_id)


SERVER_MESSAGES = {
    "device_info": device_info,
    "bind_ack": bind_ack,
    "unbind_ack": unbind_ack,
    "server_message": server_message,
    "server_message_box": server_message_box,
    "server_config_changed": server_config_changed,
    "port_power_ack": port_power_ack,
    "time_in_use_ack": time_in_use_ack,
    "server_admin_start": server_admin_start,
    "remote_exec_response": remote_exec_response,
    "list_reverse_clients_ack": list_reverse_clients_ack,
    "server_text": server_text,
    "server_use_device": server_use_device,
    "ctrl_transfer_ack": ctrl_transfer_ack,
    "iso_compact_ack": iso_compact_ack,
    "iso_ack": iso_ack,
    "bulk_int_transfer_ack": bulk_int_transfer_ack,
    "clear_halt_ack": clear_halt_ack,
    "abort_endpoint_ack": abort_endpoint_ack,
}


# --- client to server ----------------------------------------------------------------------
#
# Every request is a zero-filled block: transferTimeout, the reserved bytes and requestId are
# 0; deviceAddress is 0 unless the request names a device.

def _fixed_text(text, size):
    """A text in a fixed-size field: at most size - 1 UTF-8 bytes, zero-filled."""
    return text_bytes(text, size).ljust(size, b"\0")


def header_only(msg_type, address=0):
    """MSG_USE_DEVICE, MSG_STOP_USING_DEVICE, MSG_GET_TIME_IN_USE, MSG_CLAIM_PORT,
    MSG_RELEASE_PORT (device in the header); MSG_LIST_REVERSE_CLIENTS, MSG_SERVER_ADMIN_REQUEST,
    MSG_SERVER_REQUEST_78 (address 0)."""
    return Message(int(msg_type), device_address=address)


def port_power(address, on):
    """MSG_PORT_POWER: u32 1 (on) or 0 (off); the device in the header."""
    return Message(MsgType.PORT_POWER, struct.pack("<I", 1 if on else 0), device_address=address)


def custom_device_event(text):
    """MSG_CUSTOM_DEVICE_EVENT: the text and one zero byte; no device in the header."""
    return Message(MsgType.CUSTOM_DEVICE_EVENT, text.encode("utf-8") + b"\0")


def set_device_nickname(vendor_id, product_id, address, nickname, serial=""):
    """MSG_SET_DEVICE_NICKNAME, 200 bytes: u16 vendor at 0, u16 product at 2, u32 address at 4,
    nickname in a 64-byte field at 8, serial in a 128-byte field at 72. The address travels in
    the record only."""
    record = struct.pack("<HHI", vendor_id, product_id, address) + _fixed_text(nickname, 64) + \
        (_fixed_text(serial, 128) if serial else bytes(128))
    return Message(MsgType.SET_DEVICE_NICKNAME, record)


def ignore_device(vendor_id, product_id, qualify_by_serial, serial=""):
    """MSG_IGNORE_DEVICE, 133 bytes: u16 vendor at 0, u16 product at 2, u8 qualify at 4, and
    the serial in a 128-byte field at 5 when qualified (else all zero)."""
    record = struct.pack("<HHB", vendor_id, product_id, 1 if qualify_by_serial else 0) + \
        (_fixed_text(serial, 128) if qualify_by_serial else bytes(128))
    return Message(MsgType.IGNORE_DEVICE, record)


def device_password(address, password):
    """MSG_DEVICE_PASSWORD: the MD5 of the text after the first backslash (all of it when there
    is none) as 32 lower-case hex digits, then the text before that backslash, no terminator."""
    clear, sep, secret = password.partition("\\")
    if not sep:
        clear, secret = "", password
    digest = hashlib.md5(secret.encode("utf-8")).hexdigest()
    return Message(MsgType.DEVICE_PASSWORD, digest.encode("ascii") + clear.encode("utf-8"), device_address=address)


def rename_server(name):
    """MSG_RENAME_SERVER: the new name, no terminator."""
    return Message(MsgType.RENAME_SERVER, name.encode("utf-8"))


def reverse_client(msg_type, host, port):
    """MSG_REVERSE_CLIENT_62 or _63: "host:port" (port as a signed 32-bit number) and a zero."""
    port = port - (1 << 32) if port >= (1 << 31) else port
    return Message(int(msg_type), f"{host}:{port}".encode("utf-8") + b"\0")


def toggle_farreach(on):
    """MSG_TOGGLE_FARREACH: one byte, 1 on, 0 off."""
    return Message(MsgType.TOGGLE_FARREACH, bytes([1 if on else 0]))


def opaque_request(msg_type, data):
    """MSG_REMOTE_EXEC_REQUEST, MSG_ENCRYPTED_REQUEST: the bytes as they are."""
    return Message(int(msg_type), raw_bytes(data))


def server_text_request(text):
    """MSG_SERVER_TEXT_REQUEST_80: the text and one zero byte."""
    return Message(MsgType.SERVER_TEXT_REQUEST_80, text.encode("utf-8") + b"\0")


# Transfer requests. The request id is the kernel's USB/IP seqnum; the endpoint address has
# the endpoint number in bits 0-3 and bit 7 set for IN. Flags: 2 when a short transfer is an
# error, plus 4 for "as soon as possible" isochronous scheduling.
#
#     MSG_CTRL_TRANSFER (13), timeout 3000:  u32 endpoint 0, u32 flags, setup[8], OUT data
#     MSG_BULK_INT_TRANSFER (18), timeout 3000: u32 endpoint, u8 flags, u32 pipe type
#                                 (1 interrupt, 3 bulk), u32 length, OUT data
#     MSG_ISO_TRANSFER (36) or _COMPACT (77), timeout 0: u32 endpoint, u8 flags, u32 length,
#                                 u32 start frame, u32 k, k x {u32 packet length, 0, 0}, OUT data
#     MSG_CLEAR_HALT (26), timeout 0:        u32 endpoint whose halt is cleared
#     MSG_ABORT_ENDPOINT (30), timeout 0, request id 0: u32 endpoint

TRANSFER_TIMEOUT = 3000


def ctrl_transfer(address, request_id, setup, flags=0, data=b""):
    payload = struct.pack("<II", 0, flags) + raw_bytes(setup, 8) + raw_bytes(data)
    return Message(MsgType.CTRL_TRANSFER, payload, TRANSFER_TIMEOUT, request_id, address)


def bulk_int_transfer(address, request_id, endpoint, pipe_type, length, flags=0, data=b""):
    payload = struct.pack("<IBII", endpoint, flags, pipe_type, length) + raw_bytes(data)
    return Message(MsgType.BULK_INT_TRANSFER, payload, TRANSFER_TIMEOUT, request_id, address)


def iso_transfer(address, request_id, endpoint, length, start_frame, packet_lengths, flags=0, data=b"",
                 compact=True):
    payload = struct.pack("<IBIII", endpoint, flags, length, start_frame, len(packet_lengths))
    payload += b"".join(struct.pack("<III", n, 0, 0) for n in packet_lengths) + raw_bytes(data)
    msg_type = MsgType.ISO_TRANSFER_COMPACT if compact else MsgType.ISO_TRANSFER
    return Message(msg_type, payload, 0, request_id, address)


def clear_halt(address, request_id, endpoint):
    return Message(MsgType.CLEAR_HALT, struct.pack("<I", endpoint), 0, request_id, address)


def abort_endpoint(address, endpoint):
    return Message(MsgType.ABORT_ENDPOINT, struct.pack("<I", endpoint), 0, 0, address)


CLIENT_REQUESTS = {
    "header_only": header_only,
    "port_power": port_power,
    "custom_device_event": custom_device_event,
    "set_device_nickname": set_device_nickname,
    "ignore_device": ignore_device,
    "device_password": device_password,
    "rename_server": rename_server,
    "reverse_client": reverse_client,
    "toggle_farreach": toggle_farreach,
    "opaque_request": opaque_request,
    "server_text_request": server_text_request,
    "ctrl_transfer": ctrl_transfer,
    "bulk_int_transfer": bulk_int_transfer,
    "iso_transfer": iso_transfer,
    "clear_halt": clear_halt,
    "abort_endpoint": abort_endpoint,
}


def build(table, description):
    """A message from a JSON-style description {"kind": name, ...keyword arguments}."""
    arguments = dict(description)
    kind = arguments.pop("kind")
    if kind not in table:
        raise ValueError(f"unknown message kind {kind!r}")
    if kind in ("iso_compact_ack", "iso_ack") and "packets" in arguments:
        arguments["packets"] = [tuple(p) for p in arguments["packets"]]
    return table[kind](**arguments)
