"""Using and releasing devices with the real client against the Python hub's device table:
"USE" and its answers, event scripts and custom events, every bind status, saved passwords,
auto-use rules and toggles, devices taken away, "STOP USING" and "STOP USING ALL".

A use request needs the client driver; until it is part of the build the tests that use a
device are skipped. The driver's attach goes to the fake vhci_hcd served through FUSE."""

import hashlib
import os
import signal
import socket
import time

import pytest

import protocol_messages as pm
from ipc_client import socket_request
from protocol_server import HubBehaviour, HubDevice, HubServer, MsgType
from patience import PATIENCE

UP = "IPC available at /tmp/vedizuda"
LOG = "/tmp/client.log"
SOURCE = os.environ.get("PORTVANE_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
HAVE_DRIVER = os.path.exists(os.path.join(SOURCE, "driver", "LinuxClientDriver.cpp"))
needs_driver = pytest.mark.skipif(not HAVE_DRIVER, reason="the client driver is not built yet")


def ask(box, request, timeout=PATIENCE):
    return socket_request(box, request, timeout=timeout).decode()


def config(box, key):
    return ask(box, f"CONFIG_READ_STRING,{key},<missing>")


def start(box, hubs, extra="", options=()):
    box.write("/tmp/c.ini", "[Settings]\nManualHubs=" + ",".join(f"127.0.0.1:{h.port}" for h in hubs) +
              "\n[Transport]\nPingInterval=1\nPingTimeout=10\n" + extra)
    return box.start_client("-c", "/tmp/c.ini", *options, wait_for=UP)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=30) == 0


def ready(hub, number=1):
    session = hub.wait_session(number)
    session.wait_for(MsgType.CLIENT_READY)
    return session


def announced(box, text, proc, count=1, timeout=PATIENCE):
    """Waits until the log holds text count times."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if box.exists(LOG) and box.read(LOG).count(text) >= count:
            return
        assert proc.poll() is None, box.read(LOG)
        time.sleep(0.05)
    raise AssertionError(f"{text!r} not logged {count} times:\n" + box.read(LOG))


def received(session, msg_type, address=None):
    return [m for m in session.peer.messages()
            if m.type == msg_type and (address is None or m.device_address == address)]


def wait_until(predicate, timeout=PATIENCE):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def until_listed(box, session, address="testhub.7"):
    """Waits until the client's records hold the device: a custom event for a device reaches
    the server only then. Sends one or more "probe" custom events. (Until the client has
    handled the server's hello its host name names no connection.)"""
    deadline = time.time() + PATIENCE
    while time.time() < deadline:
        before = len(received(session, MsgType.CUSTOM_DEVICE_EVENT))
        if ask(box, f"CUSTOM EVENT,{address},probe") != "OK":
            time.sleep(0.05)
            continue
        if wait_until(lambda: len(received(session, MsgType.CUSTOM_DEVICE_EVENT)) > before, timeout=0.3):
            return
    raise AssertionError(f"{address} never listed")


def customs(session):
    """The custom event texts the server received, without the probes."""
    return [m.payload for m in received(session, MsgType.CUSTOM_DEVICE_EVENT) if m.payload != b"probe\0"]


def hub(*devices, **fields):
    return HubServer(HubBehaviour(devices=list(devices), **fields))


# --- without a device in use --------------------------------------------------------------

def test_script_keys_with_a_slash_or_two_points_are_refused(sandbox):
    with hub(HubDevice(7)) as server:
        proc = start(sandbox, [server])
        session = ready(server)
        until_listed(sandbox, session)
        for text in ("onClientAfterBind/../../General/AdminMode=1", "onClientAfterBind..x=1", "General/AdminMode=1"):
            assert ask(sandbox, f"EVT,<AddressConnIdStringPayload eventId=\"3\" address=\"7\" connectionId=\"1\" "
                                f"string=\"{text}\"/>") == "OK"
        assert ask(sandbox, "CUSTOM EVENT,testhub.7,onClientAfterBind/x=1") == "OK"
        announced(sandbox, "Event script key", proc, count=4)
        assert config(sandbox, "/General/AdminMode") == "<missing>"
        assert "AdminMode" not in sandbox.read("/tmp/c.ini")
        assert ask(sandbox, "CUSTOM EVENT,testhub.7,onClientAfterUnbind.$VENDOR_ID$.$PRODUCT_ID$=echo $ADDRESS$") == "OK"
        assert wait_until(lambda: config(sandbox, "/Events/onClientAfterUnbind.046d.c52b") == "echo 7")
        stop(proc)


def test_custom_events_reach_the_server_with_their_substitutions(sandbox):
    with hub(HubDevice(7)) as server:
        proc = start(sandbox, [server])
        session = ready(server)
        until_listed(sandbox, session)
        assert ask(sandbox, "CUSTOM EVENT,testhub.7,hello $VENDOR_ID$ $PRODUCT_ID$ $ADDRESS$") == "OK"
        assert ask(sandbox, "CUSTOM EVENT,testhub.7,port=off") == "OK"
        assert ask(sandbox, "CUSTOM EVENT,testhub.8,hello") == "OK"  # no such device: dropped
        assert ask(sandbox, "CUSTOM EVENT,nohub.7,hello") == "ERROR: Invalid address"
        assert wait_until(lambda: customs(session) == [b"hello 046d c52b $ADDRESS$\0"])
        power = session.wait_for(MsgType.PORT_POWER)
        assert power.device_address == 7 and power.payload == b"\0\0\0\0"
        assert ask(sandbox, "CUSTOM EVENT,testhub.7,power_cycle_port") == "OK"
        on = session.wait_for(MsgType.PORT_POWER, count=3)
        stamps = [e.timestamp for e in session.peer.received
                  if e.frame and e.frame.message.type == MsgType.PORT_POWER]
        # Switched on again no sooner than a second after it went off.
        assert on.payload == b"\1\0\0\0" and stamps[2] - stamps[1] > 0.9
        assert len(customs(session)) == 1
        stop(proc)


def test_a_script_that_sleeps_delays_no_command(sandbox):
    with hub(HubDevice(7)) as server:
        proc = start(sandbox, [server], extra="[Events]\nonClientAfterUnbind.046d.c52b="
                                              "touch /tmp/running; sleep 60; echo late > /tmp/late\n")
        session = ready(server)
        until_listed(sandbox, session)
        session.send(pm.unbind_ack(7, 0))
        assert wait_until(lambda: sandbox.exists("/tmp/running"))
        # Neither a command nor the exit waits for the minute the script sleeps, and the
        # script does not outlive its chance.
        for _ in range(5):
            started = time.monotonic()
            assert ask(sandbox, "VERSION") == "5.4.9"
            assert time.monotonic() - started < 30
        started = time.monotonic()
        stop(proc)
        assert time.monotonic() - started < 30
        assert not sandbox.exists("/tmp/late")


@needs_driver
def test_stop_using_a_held_device_resets_its_rules_and_runs_the_script_first(vhci_sandbox):
    box = vhci_sandbox
    with hub(HubDevice(7)) as server:
        proc = start(box, [server], extra="[AutoShare]\nTest Hub.7=true\n"
                                          "[Events]\nonClientBeforeUnbind.Test Hub=sleep 0.5; echo ran > /tmp/unbind\n")
        session = ready(server)
        until_listed(box, session)
        assert ask(box, "USE,testhub.7") == "OK"
        assert ask(box, "AUTO USE HUB,Test Hub") == "OK"
        assert ask(box, "AUTO USE ALL") == "OK"
        assert wait_until(lambda: config(box, "/AutoShare/All") == "1")
        assert ask(box, "STOP USING,testhub.7") == "OK"
        stop_request = session.wait_for(MsgType.STOP_USING_DEVICE)
        assert stop_request.device_address == 7
        assert box.read("/tmp/unbind") == "ran\n"
        assert config(box, "/AutoShare/Test Hub") == "0"
        assert config(box, "/AutoShare/All") == "0"
        assert config(box, "/AutoShare/Test Hub.7") == "true"
        # Nothing takes it straight back.
        time.sleep(1)
        assert len(received(session, MsgType.USE_DEVICE)) == 1
        stop(proc)


def test_stop_using_someone_elses_device_is_refused_unless_administrator(sandbox):
    for options, sent in (((), False), (("-a",), True)):
        with hub(HubDevice(7, used_by_other=True)) as server:
            proc = start(sandbox, [server], options=options)
            session = ready(server)
            until_listed(sandbox, session)
            started = time.monotonic()
            assert ask(sandbox, "STOP USING,testhub.7") == "FAILED"
            assert time.monotonic() - started > 2.5
            assert ask(sandbox, "STOP USING,testhub .7") == "ERROR: invalid address"
            assert bool(received(session, MsgType.STOP_USING_DEVICE)) == sent
            stop(proc)


def test_stop_using_all_releases_exactly_the_matching_devices(sandbox):
    first_devices = [HubDevice(1), HubDevice(2, used_by_other=True)]
    with hub(*first_devices, hostname="one", serial="ONE") as first, \
            hub(HubDevice(5), hostname="two", serial="TWO") as second:
        proc = start(sandbox, [first, second])
        one, two = ready(first), ready(second)
        until_listed(sandbox, one, "one.2")
        until_listed(sandbox, two, "two.5")
        cases = [
            (f"127.0.0.1:{first.port}", {1, 2}, set()),
            (f"127.0.0.1:{second.port}", set(), {5}),
            ("127.0.0.1", {1, 2}, {5}),
            (f"127.0.0.1:{first.port}x", set(), set()),
            ("127.0.0.2", set(), set()),
            ("abcdefghij-klmnopqrst", set(), set()),
            ("", {1, 2}, {5}),
        ]
        for number, (text, from_one, from_two) in enumerate(cases, 1):
            before_one, before_two = len(received(one, MsgType.STOP_USING_DEVICE)), len(received(two, MsgType.STOP_USING_DEVICE))
            assert ask(sandbox, f"STOP USING ALL,{text}" if text else "STOP USING ALL") == "OK"
            # A marker request through each connection: the stops come before it or not at all.
            assert ask(sandbox, "CUSTOM EVENT,one.1,mark") == "OK"
            assert ask(sandbox, "CUSTOM EVENT,two.5,mark") == "OK"
            assert wait_until(lambda: len(customs(one)) == number and len(customs(two)) == number)
            got_one = {m.device_address for m in received(one, MsgType.STOP_USING_DEVICE)[before_one:]}
            got_two = {m.device_address for m in received(two, MsgType.STOP_USING_DEVICE)[before_two:]}
            assert (got_one, got_two) == (from_one, from_two), text
        stop(proc)


def test_device_toggles_write_their_rule_and_zero_the_siblings(sandbox):
    with hub(HubDevice(7, used_by_other=True)) as server:
        proc = start(sandbox, [server], extra="[AutoShare]\nTest Hub.7=1\n")
        session = ready(server)
        until_listed(sandbox, session)
        keys = {"device-port": "/AutoShare/Test Hub.50475.1133.7", "device": "/AutoShare/Test Hub.50475.1133",
                "port": "/AutoShare/Test Hub.7"}
        steps = [("AUTO USE DEVICE PORT", {"device-port": "1", "device": "0", "port": "0"}),
                 ("AUTO USE DEVICE", {"device-port": "0", "device": "1", "port": "0"}),
                 ("AUTO USE DEVICE", {"device-port": "0", "device": "0", "port": "0"}),
                 ("AUTO USE PORT", {"device-port": "0", "device": "0", "port": "1"})]
        for command, expected in steps:
            assert ask(sandbox, f"{command},testhub.7") == "OK"
            assert wait_until(lambda: {k: config(sandbox, key) for k, key in keys.items()} == expected), command
        assert ask(sandbox, "AUTO USE PORT,testhub.77x") == "ERROR: Invalid address"
        assert ask(sandbox, "AUTO USE HUB,  Test Hub ") == "OK"
        assert wait_until(lambda: config(sandbox, "/AutoShare/Test Hub") == "1")
        assert ask(sandbox, "AUTO USE ALL") == "OK"
        assert wait_until(lambda: config(sandbox, "/AutoShare/All") == "1")
        assert ask(sandbox, "AUTO USE CLEAR ALL") == "OK"
        assert wait_until(lambda: config(sandbox, "/AutoShare/All") == "<missing>")
        assert config(sandbox, keys["port"]) == "<missing>"
        stop(proc)


# --- using devices ---------------------------------------------------------------------------

def test_use_fails_and_sends_nothing_when_the_driver_cannot_start(sandbox):
    # Another process holds the driver's socket name in this network namespace.
    squatter = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    squatter.bind(b"\0sbip_local")
    squatter.listen(1)
    try:
        with hub(HubDevice(7)) as server:
            proc = start(sandbox, [server])
            session = ready(server)
            until_listed(sandbox, session)
            assert ask(sandbox, "USE,testhub.7") == "FAILED"
            assert ask(sandbox, "USE,testhub.7,s3cr3t") == "FAILED"
            assert ask(sandbox, "VERSION") == "5.4.9"
            assert not received(session, MsgType.USE_DEVICE)
            assert not received(session, MsgType.DEVICE_PASSWORD)
            stop(proc)
    finally:
        squatter.close()


@needs_driver
def test_use_answers_ok_once_in_use_and_failed_for_an_unknown_device(vhci_sandbox):
    box = vhci_sandbox
    with hub(HubDevice(7)) as server:
        proc = start(box, [server])
        session = ready(server)
        until_listed(box, session)
        assert ask(box, "USE,testhub.7") == "OK"
        assert received(session, MsgType.USE_DEVICE, 7)
        started = time.monotonic()
        assert ask(box, "USE,testhub.9") == "FAILED"
        assert time.monotonic() - started > 2.5
        assert ask(box, "use , testhub.7") == "ERROR: Invalid address"
        stop(proc)


@needs_driver
def test_before_bind_scripts_run_most_specific_first_before_the_request_goes_out(vhci_sandbox):
    box = vhci_sandbox
    scripts = ("[Events]\n"
               "onClientBeforeBind.046d.c52b.7.Test Hub=echo port >> /tmp/order\n"
               "onClientBeforeBind.046d.c52b=echo kind >> /tmp/order\n"
               "onClientBeforeBind.Test Hub=sleep 1; echo server >> /tmp/order\n"
               "onClientAfterBind.046d.c52b=echo after-kind >> /tmp/after\n"
               "onClientAfterBind.Test Hub=echo after-server >> /tmp/after\n")
    with hub(HubDevice(7)) as server:
        proc = start(box, [server], extra=scripts)
        session = ready(server)
        until_listed(box, session)
        assert ask(box, "CUSTOM EVENT,testhub.7,onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$.$ADDRESS$.Test Hub="
                        "echo after-port $ADDRESS$ >> /tmp/after") == "OK"
        assert wait_until(lambda: config(box, "/Events/onClientAfterBind.046d.c52b.7.Test Hub") != "<missing>")
        assert ask(box, "USE,testhub.7") == "OK"
        uses = received(session, MsgType.USE_DEVICE)
        assert len(uses) == 1
        assert box.read("/tmp/order") == "port\nkind\nserver\n"
        stamp = [e.timestamp for e in session.peer.received if e.frame and e.frame.message.type == MsgType.USE_DEVICE][0]
        # The server-wide script slept a second before the request could leave.
        ready_stamp = [e.timestamp for e in session.peer.received
                       if e.frame and e.frame.message.type == MsgType.CLIENT_READY][0]
        assert stamp - ready_stamp > 1.0
        assert wait_until(lambda: box.exists("/tmp/after") and box.read("/tmp/after") == "after-port 7\n")
        stop(proc)


BIND_CASES = [
    # (status, rules, expected log text, rules after, retried)
    (-1, "", "There was a error using this device.\n", {"/AutoShare/All": "<missing>"}, False),
    (-1, "All=1\n", "Retrying to use device at address 7 on server Test Hub (127.0.0.1:{port}), the previous bind "
                    "failed with an error (see server log)", {"/AutoShare/All": "1"}, True),
    (-5, "", "You are not authorized to access this device.", {}, False),
    (-5, "Test Hub=1\n", "Note, you are auto-using hub '127.0.0.1' but you are not authorized to use attached device "
                         "'Widget'", {"/AutoShare/Test Hub": "1", "/AutoShare/Test Hub.7": "0"}, False),
    (-7, "Test Hub.7=1\n", None, {"/AutoShare/All": "0", "/AutoShare/Test Hub": "0", "/AutoShare/Test Hub.7": "0",
                                  "/AutoShare/Test Hub.50475.1133": "0", "/AutoShare/Test Hub.50475.1133.7": "0"}, False),
]


@needs_driver
@pytest.mark.parametrize("status,rules,text,after,retried", BIND_CASES)
def test_bind_status_gives_its_message_rule_writes_and_retry(vhci_sandbox, status, rules, text, after, retried):
    box = vhci_sandbox
    with hub(HubDevice(7, bind_statuses=[status])) as server:
        proc = start(box, [server], extra="[AutoShare]\n" + rules)
        session = ready(server)
        if not rules:
            until_listed(box, session)
            assert ask(box, "USE,testhub.7") == ("OK" if retried else "FAILED")
        first = session.wait_for(MsgType.USE_DEVICE)
        if text:
            announced(box, text.format(port=server.port), proc)
        for key, value in after.items():
            assert wait_until(lambda: config(box, key) == value), key
        if retried:
            session.wait_for(MsgType.USE_DEVICE, count=2)
            stamps = [e.timestamp for e in session.peer.received
                      if e.frame and e.frame.message.type == MsgType.USE_DEVICE]
            assert stamps[1] - stamps[0] > 1.8
            assert wait_until(lambda: session.user_of(7) == "client")
        else:
            time.sleep(0.5)
            assert len(received(session, MsgType.USE_DEVICE)) == 1
        assert first.device_address == 7
        stop(proc)


@needs_driver
def test_saved_passwords_presave_commit_use_and_remove(vhci_sandbox):
    box = vhci_sandbox
    with hub(HubDevice(7, password="s3cr3t")) as server:
        proc = start(box, [server])
        session = ready(server)
        until_listed(box, session)
        presave = '<AddressConnIdStringPayload eventId="82" address="7" connectionId="1" string="{}"/>'
        assert ask(box, "EVT," + presave.format("a,b")) == "OK"
        announced(box, "a saved password may not contain a comma", proc)
        assert ask(box, "EVT," + presave.format("s3cr3t")) == "OK"
        assert config(box, "/General/PresavedPasswords") == "<missing>"  # only after a bind
        assert ask(box, "USE,testhub.7,s3cr3t") == "OK"
        digest = session.wait_for(MsgType.DEVICE_PASSWORD)
        assert digest.payload == hashlib.md5(b"s3cr3t").hexdigest().encode()
        assert wait_until(lambda: config(box, "/General/PresavedPasswords") == "Test Hub.7,s3cr3t")
        # Released, then used by the rule: the server wants the password, the saved one goes.
        assert ask(box, "STOP USING,testhub.7") == "OK"
        assert ask(box, "AUTO USE PORT,testhub.7") == "OK"
        session.wait_for(MsgType.DEVICE_PASSWORD, count=2)
        assert wait_until(lambda: session.user_of(7) == "client")
        announced(box, "Sending presaved password for device 7 on connection 1", proc)
        assert ask(box, "EVT," + presave.format("")) == "OK"
        assert wait_until(lambda: config(box, "/General/PresavedPasswords") == "")
        assert "s3cr3t" not in box.read(LOG)
        stop(proc)


@needs_driver
def test_a_rejected_saved_password_is_not_sent_again(vhci_sandbox):
    box = vhci_sandbox
    with hub(HubDevice(7, password="right")) as server:
        proc = start(box, [server], extra="[AutoShare]\nAll=1\n[General]\nPresavedPasswords=Test Hub.7,wrong\n")
        session = ready(server)
        session.wait_for(MsgType.DEVICE_PASSWORD)
        assert wait_until(lambda: config(box, "/AutoShare/All") == "0")
        time.sleep(1)
        assert len(received(session, MsgType.DEVICE_PASSWORD)) == 1
        assert len(received(session, MsgType.USE_DEVICE)) == 1
        stop(proc)


@needs_driver
def test_auto_use_all_uses_every_free_device_exactly_once(vhci_sandbox):
    box = vhci_sandbox
    devices = [HubDevice(a, answer_delay=1.0) for a in (1, 2, 3)] + [HubDevice(4, used_by_other=True)]
    with hub(*devices) as server:
        proc = start(box, [server], extra="[AutoShare]\nAll=1\n")
        session = ready(server)
        # The same devices announced again and again while the answers are on their way.
        for _ in range(20):
            for a in (1, 2, 3):
                session.announce(a)
        assert wait_until(lambda: all(session.user_of(a) == "client" for a in (1, 2, 3)))
        time.sleep(1.0)
        counts = {a: len(received(session, MsgType.USE_DEVICE, a)) for a in (1, 2, 3, 4)}
        assert counts == {1: 1, 2: 1, 3: 1, 4: 0}
        stop(proc)


@needs_driver
def test_a_device_taken_away_is_used_again_after_three_seconds(vhci_sandbox):
    box = vhci_sandbox
    with hub(HubDevice(7)) as server:
        proc = start(box, [server], extra="[AutoShare]\nAll=1\n")
        session = ready(server)
        assert wait_until(lambda: session.user_of(7) == "client")
        session.kick(7)
        announced(box, "You were just kicked off 'Widget'", proc)
        freed = time.monotonic()
        session.free(7)
        session.wait_for(MsgType.USE_DEVICE, count=2)
        assert time.monotonic() - freed > 2.8
        assert wait_until(lambda: session.user_of(7) == "client")
        stop(proc)


@needs_driver
def test_a_device_that_waits_for_its_user_is_used_when_free(vhci_sandbox):
    box = vhci_sandbox
    with hub(HubDevice(7, used_by_other=True)) as server:
        proc = start(box, [server])
        session = ready(server)
        until_listed(box, session)
        assert ask(box, "USE,testhub.7") == "FAILED"  # queued behind the other user (-6)
        session.free(7)
        session.wait_for(MsgType.USE_DEVICE, count=2)
        assert wait_until(lambda: session.user_of(7) == "client")
        stop(proc)
