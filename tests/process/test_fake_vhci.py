"""The fake vhci_hcd on its own, before any client uses it: a process inside the namespace
writes attach and detach lines the way the kernel's interface takes them, and the test kernel
behind the files must see what the real vhci_hcd would (the socket taken during the write,
ports chosen by speed, the kernel's errors, the status lines)."""

import errno
import subprocess

import usbip_kernel as uk
from sandbox import Sandbox

VHCI = "/sys/devices/platform/vhci_hcd.0"
FREE = "hs  0000 004 000 00000000 000000 0-0"

# Runs the writes given as arguments, one per argument ("attach:TEXT" or "detach:TEXT"; {fd}
# is a new stream socket, {udp} a datagram socket), prints the errno of each, then relays
# between its ends of the stream sockets and the test: "recv N" prints the next N bytes that
# arrive, "send HEX" sends, "close N" closes the Nth, "eof N" waits for the Nth to end.
WRITER = r"""
import os, socket, sys
kept = []
for op in sys.argv[1:]:
    kind, text = op.split(":", 1)
    if "{fd}" in text:
        ours, theirs = socket.socketpair()
        kept.append(ours)
        text = text.replace("{fd}", str(theirs.fileno()))
    if "{udp}" in text:
        theirs = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        text = text.replace("{udp}", str(theirs.fileno()))
    try:
        fd = os.open("/sys/devices/platform/vhci_hcd.0/" + kind, os.O_WRONLY)
        try:
            os.write(fd, text.encode())
            print(0, flush=True)
        finally:
            os.close(fd)
    except OSError as error:
        print(error.errno, flush=True)
    if "theirs" in dir():
        theirs.close()
        del theirs
for line in sys.stdin:
    word, arg = line.split()
    if word == "recv":
        data = b""
        while len(data) < int(arg):
            data += kept[0].recv(int(arg) - len(data))
        print(data.hex(), flush=True)
    elif word == "send":
        kept[0].sendall(bytes.fromhex(arg))
    elif word == "close":
        kept[int(arg)].close()
    elif word == "eof":
        print("EOF" if kept[int(arg)].recv(1) == b"" else "DATA", flush=True)
"""


def start_writer(box, *ops):
    proc = box.spawn(["/usr/bin/python3", "-c", WRITER] + list(ops), stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, text=True)
    results = [int(proc.stdout.readline()) for _ in ops]
    return proc, results


def ask(proc, line):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()
    return proc.stdout.readline().strip()


def status_lines(box, name="status"):
    return box.read(f"{VHCI}/{name}").splitlines()


def test_attach_hands_the_writers_socket_to_the_test_kernel(vhci_sandbox):
    box = vhci_sandbox
    lines = status_lines(box)
    assert lines[0] == "hub port sta spd dev      sockfd local_busid"
    assert lines[1] == FREE and len(lines) == 31
    assert [line.split()[:2] for line in lines[1:]] == \
        [["hs", "%04d" % n] for n in range(15)] + [["ss", "%04d" % n] for n in range(15, 30)]

    writer, results = start_writer(box, "attach:0 {fd} 4 3")
    assert results == [0]
    device = box.vhci.wait_attach()
    assert (device.port, device.devid, device.speed) == (0, 4, 3)
    # The writer closed its end after the write: the test kernel's copy still reaches the other.
    busy = status_lines(box)[1].split()
    assert busy[:5] == ["hs", "0000", "006", "003", "00000004"] and int(busy[5]) > 2

    setup = uk.setup_packet(0x80, 6, 0x0100, 0, 18)
    request = device.control(setup)
    assert ask(writer, "recv 48") == uk.cmd_submit(1, 4, uk.DIR_IN, 0, length=18, setup=setup).hex()
    descriptor = bytes(range(18))
    writer.stdin.write("send " + (uk.ret_submit(1, 4, uk.DIR_IN, 0, actual_length=18) + descriptor).hex() + "\n")
    writer.stdin.flush()
    reply = request.wait()
    assert (reply.status, reply.actual_length, reply.data) == (0, 18, descriptor)

    assert box.run(["sh", "-c", f"echo 0 > {VHCI}/detach"]).returncode == 0
    assert box.vhci.wait_detach() == 0
    assert ask(writer, "eof 0") == "EOF"
    assert status_lines(box)[1] == FREE
    assert device.errors == []


def test_the_kernels_rules_and_errors_for_attach_and_detach(vhci_sandbox):
    box = vhci_sandbox
    writer, results = start_writer(
        box,
        "attach:0 {fd} 4 3",        # USB 2 hub, port 0
        "attach:0 {fd} 5 2",        # busy
        "attach:3 {fd} 6 5",        # SuperSpeed: the USB 3 hub, root port 3 % 15, shown as 18
        "attach:16 {fd} 7 1",       # a USB 3 port number with a USB 2 speed: USB 2 hub, port 1
        "attach:30 {fd} 8 3",       # beyond the one controller
        "attach:2 {fd} 8 6",        # no such speed
        "attach:2 999 8 3",         # no such descriptor in the writer
        "attach:2 {udp} 8 3",       # not a stream socket
        "attach:2 {fd} 8",          # three numbers
        "detach:2",                 # free port
        "detach:3",                 # the SuperSpeed device is on 18, not 3
        "detach:30",
        "detach:x",
        "detach:18\n",
        "attach:5 {fd} 10 5",       # SuperSpeed again, on 20
    )
    assert results == [0, errno.EBUSY, 0, 0, errno.EINVAL, errno.EINVAL, errno.EINVAL, errno.EINVAL, errno.EINVAL,
                       errno.EINVAL, errno.EINVAL, errno.EINVAL, errno.EINVAL, 0, 0]
    hs0, ss18, hs1, ss20 = (box.vhci.wait_attach(count=n) for n in (1, 2, 3, 4))
    assert [(d.port, d.devid, d.speed) for d in (hs0, ss18, hs1, ss20)] == \
        [(0, 4, 3), (18, 6, 5), (1, 7, 1), (20, 10, 5)]
    assert box.vhci.wait_detach() == 18 and ss18.wait_closed()
    assert box.vhci.used_ports() == [0, 1, 20]
    lines = status_lines(box)
    assert lines[19].split()[:3] == ["ss", "0018", "004"]
    assert lines[2].split()[:5] == ["hs", "0001", "006", "001", "00000007"]
    # Each root hub numbers its own requests, unlinks included: devices on the two hubs
    # send the same seqnums.
    assert [hs0.submit(1, uk.DIR_IN, 8).seqnum, hs1.submit(1, uk.DIR_IN, 8).seqnum] == [1, 2]
    first = hs0.submit(1, uk.DIR_IN, 8)
    assert [first.seqnum, hs0.unlink(first).seqnum] == [3, 4]
    assert ss20.submit(1, uk.DIR_IN, 8).seqnum == 1
    writer.stdin.close()


def test_a_closed_socket_frees_its_port_without_a_detach(vhci_sandbox):
    box = vhci_sandbox
    writer, results = start_writer(box, "attach:4 {fd} 9 2")
    assert results == [0]
    device = box.vhci.wait_attach()
    writer.stdin.write("close 0\n")
    writer.stdin.flush()
    assert device.wait_closed() and device.closed_by_peer
    assert box.vhci.used_ports() == []
    assert status_lines(box)[5].split()[:3] == ["hs", "0004", "004"]


def test_further_controllers_have_status_files_of_their_own():
    box = Sandbox(fake_vhci="fuse", vhci_controllers=2)
    try:
        writer, results = start_writer(box, "attach:46 {fd} 4 5", "attach:60 {fd} 4 3")
        assert results == [0, errno.EINVAL]
        assert box.vhci.wait_attach().port == 46
        second = status_lines(box, "status.1")
        assert second[0] == status_lines(box)[0] and len(second) == 31
        assert second[1].split()[:2] == ["hs", "0030"]
        assert second[17].split()[:3] == ["ss", "0046", "006"]
        assert box.read(f"{VHCI}/nports") == "60\n"
        writer.stdin.close()
    finally:
        box.close()

