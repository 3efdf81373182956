"""The USB/IP test kernel's own checks, over a socket pair with hand-made replies: the relay
tests trust it to notice a reply that the real kernel would refuse, so each rule is shown to
fire here once."""

import socket

import pytest

import usbip_kernel as uk
from patience import PATIENCE


@pytest.fixture
def pair():
    ours, theirs = socket.socketpair()
    device = uk.Device(ours, devid=7)
    yield device, theirs
    theirs.close()
    device.close()


def test_an_isochronous_reply_is_read_whole(pair):
    device, client = pair
    request = device.submit(5, uk.DIR_IN, 576, iso=[192, 192, 192], start_frame=3)
    sent = client.recv(1024)
    assert sent == uk.cmd_submit(1, 7, uk.DIR_IN, 5, 0, 576, 3, 3) + uk.iso_descriptors(
        [(0, 192, 0, 0), (192, 192, 0, 0), (384, 192, 0, 0)])
    packets = [(0, 192, 100, 0), (192, 192, 0, -18), (384, 192, 192, 0)]
    data = bytes(100) + bytes(range(192))
    client.sendall(uk.ret_submit(1, 7, 1, 5, 0, 292, 4, 3, 1) + data + uk.iso_descriptors(packets))
    reply = request.wait()
    assert (reply.actual_length, reply.start_frame, reply.error_count, reply.iso) == (292, 4, 1, packets)
    assert reply.packet_data(2) == bytes(range(192)) and reply.packet_data(1) == b""
    assert device.errors == []


# (name, what the client answers, a fatal fault: the connection ends)
FAULTS = [
    ("unknown seqnum", lambda r, u: uk.ret_submit(99, 7, 1, 1), True),
    ("more than asked", lambda r, u: uk.ret_submit(r, 7, 1, 1, actual_length=65), True),
    ("unknown command", lambda r, u: uk.ret_submit(r, 7, 1, 1)[:3] + b"\x09" + bytes(44), True),
    ("submit after its unlink", lambda r, u: uk.ret_unlink(u, 7, 1, 1) + uk.ret_submit(r, 7, 1, 1), True),
    ("unlink after its submit", lambda r, u: uk.ret_submit(r, 7, 1, 1) + uk.ret_unlink(u, 7, 1, 1), False),
]


@pytest.mark.parametrize("name, answer, fatal", FAULTS, ids=[f[0] for f in FAULTS])
def test_replies_the_kernel_would_refuse_are_faults(pair, name, answer, fatal):
    device, client = pair
    request = device.submit(1, uk.DIR_IN, 64)
    cancel = device.unlink(request)
    client.recv(96)
    client.sendall(answer(request.seqnum, cancel.seqnum))
    closed = device.wait_closed(timeout=PATIENCE if fatal else 2)
    assert device.errors and closed == fatal


def test_an_unlink_answered_alone_answers_its_request(pair):
    device, client = pair
    request = device.submit(1, uk.DIR_IN, 64)
    cancel = device.unlink(request)
    assert cancel.seqnum == request.seqnum + 1
    client.recv(96)
    client.sendall(uk.ret_unlink(cancel.seqnum, 7, 1, 1))
    assert cancel.wait().status == -uk.ECONNRESET and request.reply is cancel.reply
    assert device.errors == [] and device.pending() == []
