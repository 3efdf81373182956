"""Writes the seed inputs of the server_conversation fuzz target: scripted conversations of a
server, the client and the kernel, in the target's step encoding (tests/fuzz/
ServerConversationFuzzer.cpp says what each step byte and its arguments mean).

    /usr/bin/python3 tests/fuzz/server_conversation_seeds.py OUTPUT_DIRECTORY
"""

import struct
import sys

from server_messages_seeds import write_seeds

HIGH_SPEED = 2 << 3
SUPER_SPEED = 3 << 3


def use(address=0):
    return bytes([0, address])


def bind(address=0, speed=HIGH_SPEED, status=0, refuse_first_port=False, drop_at_once=False, cut=None,
         configurations=None):
    flags = (1 if refuse_first_port else 0) | (2 if drop_at_once else 0) | (4 if configurations else 0) | \
        (8 if cut is not None else 0)
    out = bytes([1, address, speed | status, flags])
    if configurations:
        configurations += bytes(len(configurations) % 2)
        out += bytes([len(configurations) // 2]) + configurations
    if cut is not None:
        out += bytes([cut])
    return out


def unbind(address=0, status=0):
    return bytes([2, address, status])


def announce(address=0, mass_storage=True, state=2):
    return bytes([3, address, state | (0 if mass_storage else 8)])


def submit(kind, length=0, flags=0, device=0, control=b"", raw_endpoint=None, packets=None, extra=0):
    """kind: 0 control (control holds its setup choice), 1 bulk IN, 2 bulk OUT, 3 interrupt IN,
    4 isochronous IN, 5 isochronous OUT, 6 bulk IN of configuration 2, 7 raw_endpoint."""
    out = bytes([4, device, kind | extra]) + control
    if kind == 7:
        out += bytes([raw_endpoint])
    out += bytes([flags])
    if kind != 0 and not (kind == 7 and raw_endpoint & 15 == 0):
        out += struct.pack("<H", length)
    if packets is not None:
        out += bytes([len(packets)]) + bytes(p // 2 for p in packets)
    return out


def set_address():
    return bytes([0, 9])


def clear_halt(endpoint):
    return bytes([1, endpoint])


def set_configuration(value):
    return bytes([2, value])


def get_configuration_descriptor(length):
    return bytes([3]) + struct.pack("<H", length)


def any_setup(setup):
    return bytes([5]) + setup


def unlink(device=0, waiting=0, any_seqnum=None):
    if any_seqnum is not None:
        return bytes([5, device, 1, any_seqnum])
    return bytes([5, device, 0, waiting])


def reply(request=0, mode=0, wrong_type=None, perturb=0, tail=b""):
    """request: 0 the latest request the server got, 1 the one before. mode bits: 0-1 status or failure, 2-3 actual length (all, part, more, any), 4 carried
    length from the input, 5-6 packet count and lengths from the input, 7 data from the input.
    perturb: 2 a request id above 32 bits, 3 the next device address."""
    b = (5 if wrong_type is not None else 0) | perturb << 3
    out = bytes([6, request, b])
    if wrong_type is not None:
        out += bytes([wrong_type])
    return out + bytes([mode]) + tail


def message(type_, payload=b"", address=0, request_id=0, of_request=None):
    b = (address << 1) | (2 if of_request is not None else 0)
    return bytes([7, type_, b, of_request if of_request is not None else request_id]) + \
        struct.pack("<H", len(payload)) + payload


def drop(device=0):
    return bytes([8, device])


def conversation(*steps, facts=0):
    return bytes([facts]) + b"".join(steps)


def uasp_configuration():
    """A configuration descriptor whose mass-storage interface has a USB Attached SCSI setting."""
    body = bytes([9, 4, 0, 0, 2, 8, 6, 0x50, 0]) + bytes([7, 5, 0x81, 2, 0, 2, 0]) + bytes([7, 5, 0x02, 2, 0, 2, 0]) + \
        bytes([9, 4, 0, 1, 2, 8, 6, 0x62, 0]) + bytes([7, 5, 0x81, 2, 0, 2, 0]) + bytes([7, 5, 0x02, 2, 0, 2, 0])
    total = 9 + len(body)
    return bytes([9, 2, total, 0, 1, 1, 0, 0x80, 50]) + body


def seeds():
    attached = use() + bind()
    yield "bulk_in_answered", conversation(attached, submit(1, 512), reply(), unbind())
    yield "traced", conversation(attached, submit(1, 512), reply(), submit(3, 8), message(21, bytes(4), of_request=0),
                                 unbind(), facts=4)
    yield "replies_of_every_kind", conversation(
        attached, submit(0, control=get_configuration_descriptor(64)), reply(mode=1 << 2, tail=struct.pack("<H", 20)),
        submit(2, 300), reply(), submit(3, 8), reply(mode=3),
        submit(0, control=clear_halt(0x82)), reply(), submit(4, packets=[64, 64, 32]), reply(),
        submit(5, packets=[100, 100]), reply(), unbind())
    yield "iso_unpacked", conversation(attached, submit(4, packets=[192, 192, 192, 192]), reply(),
                                       submit(5, packets=[10, 20]), reply(mode=3), facts=2)
    # The unlink's abort goes to the server too: the bulk request is the one before it.
    yield "unlink_waiting", conversation(attached, submit(1, 64), submit(3, 8), unlink(waiting=0), reply(request=1),
                                         reply(request=2), reply(), unlink(any_seqnum=200))
    yield "replies_that_lie", conversation(
        attached, submit(1, 64), reply(mode=2 << 2, tail=bytes([9])), submit(1, 64),
        reply(mode=0x10, tail=struct.pack("<H", 10)), submit(1, 64), reply(wrong_type=0),
        submit(1, 64), reply(perturb=2), submit(1, 64), reply(perturb=3),
        submit(4, packets=[64, 64]), reply(mode=0x40, tail=struct.pack("<H", 2000) + bytes([0, 0]) * 2))
    yield "uasp_rewrite", conversation(
        announce(), attached, submit(0, control=get_configuration_descriptor(64)),
        reply(mode=0x80, tail=uasp_configuration().ljust(64, b"\0")))
    yield "configuration_two", conversation(
        attached, submit(0, control=set_configuration(2)), reply(), submit(6, 512), reply(), submit(1, 64),
        submit(0, control=set_address()))
    yield "control_out_and_any_setup", conversation(
        attached, submit(0, control=any_setup(bytes([0x21, 9, 0, 2, 0, 0, 16, 0]))), reply(),
        submit(7, raw_endpoint=0x85, length=16), submit(1, 64, extra=0x40, packets=[8]), reply())
    yield "bound_again_and_dropped", conversation(
        attached, submit(1, 64), use() + bind(), submit(1, 64), reply(), drop(), use(1) + bind(1, SUPER_SPEED),
        use(2) + bind(2, refuse_first_port=True), use() + bind(drop_at_once=True))
    yield "binds_refused", conversation(
        bind(), use() + bind(status=4), use() + bind(cut=3), use() + bind(status=7), use(1) + bind(1, SUPER_SPEED),
        use(2) + bind(2, configurations=bytes([9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xff, 0, 0, 0])),
        facts=0)
    yield "refused_header", conversation(attached, submit(1, 64), submit(1, extra=0xf0))
    yield "any_messages", conversation(
        attached, submit(1, 64), message(21, bytes(4), of_request=0), message(27, bytes(4)), message(76, bytes(11)),
        message(39, bytes(4)), message(7, bytes(4)), message(31, bytes(4)), unbind(status=2))


if __name__ == "__main__":
    write_seeds(sys.argv[1], seeds())
