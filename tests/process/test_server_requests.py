"""Device and server requests of the real client, posted through the control command "EVT",
against the Python protocol test server: each request that arrives must equal, header and
payload byte for byte, the request that tests/peers/protocol_messages builds from the wire
format. Also what the client does with a server's own messages: texts for the user reach the
log as data, answers are logged, and messages too short for their fields are dropped while the
connection goes on."""

import signal

import pytest

import protocol_messages as pm
from ipc_client import ask
from protocol_server import HubServer, Message, MsgType, split_by_close

UP = "IPC available at /tmp/vedizuda"
LOG = "/tmp/client.log"


def write_config(box, hubs):
    box.write("/tmp/c.ini", f"[Settings]\nManualHubs={','.join(hubs)}\n"
                            f"[Transport]\nPingInterval=1\nPingTimeout=10\n")


def evt(box, element):
    assert ask(box, "EVT," + element) == "OK"


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=20) == 0


@pytest.fixture
def session_with_client(sandbox):
    """A running client connected to one hub (serial "SER-EVT"): (sandbox, session, process)."""
    with HubServer(serial="SER-EVT") as hub:
        write_config(sandbox, [f"127.0.0.1:{hub.port}"])
        proc = sandbox.start_client("-c", "/tmp/c.ini", wait_for=UP)
        session = hub.wait_session()
        session.wait_for(MsgType.CLIENT_READY)
        yield sandbox, session, proc
        stop(proc)


def assert_sent(session, expected, count=1):
    got = session.wait_for(expected.type, count=count)
    assert got.pack().hex() == expected.pack().hex()


# (XML element posted with "EVT", the request the server must receive)
EVT_REQUESTS = [
    ('<AddressConnIdStringPayload eventId="2" address="5" connectionId="1" string="onEvent &#xFC;"/>',
     pm.custom_device_event("onEvent \u00fc")),
    ('<SetDeviceNicknamePayload eventId="25" address="287454020" connectionId="1" idVendor="4660" '
     'idProduct="43981" deviceSerial="SN-9" nickname="' + "n" * 70 + '"/>',
     pm.set_device_nickname(0x1234, 0xABCD, 0x11223344, "n" * 70, "SN-9")),
    ('<IgnoreDevicePayload eventId="74" idVendor="1921" idProduct="21889" connectionId="1" '
     'deviceSerial="4C53" qualifyBySerial="true"/>',
     pm.ignore_device(0x0781, 0x5581, True, "4C53")),
    ('<IgnoreDevicePayload eventId="74" idVendor="1921" idProduct="21889" connectionId="1" '
     'deviceSerial="4C53" qualifyBySerial="false"/>',
     pm.ignore_device(0x0781, 0x5581, False)),
    ('<AddressConnIdStringPayload eventId="81" address="66" connectionId="1" string="user\\pa\\ss"/>',
     pm.device_password(66, "user\\pa\\ss")),
    ('<AddressConnIdStringPayload eventId="81" address="66" connectionId="1" string="secret"/>',
     pm.device_password(66, "secret")),
    ('<AddressConnIdStringPayload eventId="107" address="77" connectionId="1" string=""/>',
     pm.header_only(MsgType.GET_TIME_IN_USE, 77)),
    ('<QualifiedAddressPayload eventId="111" address="78" connectionId="1"/>',
     pm.header_only(MsgType.CLAIM_PORT, 78)),
    ('<QualifiedAddressPayload eventId="112" address="79" connectionId="1"/>',
     pm.header_only(MsgType.RELEASE_PORT, 79)),
    ('<RenameServerPayload eventId="18" serverSerial="SER-EVT" serverName="K&#xFC;che"/>',
     pm.rename_server("K\u00fcche")),
    ('<RenameServerPayload eventId="18" serverSerial="SER-EVT" serverName=""/>',
     pm.rename_server("")),
    ('<ReversePayload eventId="75" serverSerial="SER-EVT" clientHost="client-01" clientPort="7577"/>',
     pm.reverse_client(MsgType.REVERSE_CLIENT_62, "client-01", 7577)),
    ('<ReversePayload eventId="76" serverSerial="SER-EVT" clientHost="client-01" clientPort="7577"/>',
     pm.reverse_client(MsgType.REVERSE_CLIENT_63, "client-01", 7577)),
    ('<StringPayload eventId="77" string="SER-EVT"/>',
     pm.header_only(MsgType.LIST_REVERSE_CLIENTS)),
    ('<AddressConnIdStringPayload eventId="102" address="9" connectionId="1" string="unused"/>',
     pm.header_only(MsgType.SERVER_REQUEST_78)),
    ('<AddressConnIdStringPayload eventId="104" address="9" connectionId="1" string="50% &#x20AC;"/>',
     pm.server_text_request("50% \u20ac")),
]


def test_requests_through_evt_have_their_layouts(session_with_client):
    box, session, _proc = session_with_client
    counts = {}
    for element, expected in EVT_REQUESTS:
        evt(box, element)
        counts[expected.type] = counts.get(expected.type, 0) + 1
        assert_sent(session, expected, counts[expected.type])
    # The password went out only as its digest, and no record holds it.
    log = box.read(LOG)
    assert "secret" not in log and "pa\\ss" not in log


def test_requests_for_another_connection_or_serial_are_not_sent(session_with_client):
    box, session, _proc = session_with_client
    evt(box, '<QualifiedAddressPayload eventId="111" address="1" connectionId="2"/>')
    evt(box, '<RenameServerPayload eventId="18" serverSerial="ser-evt" serverName="x"/>')
    evt(box, '<StringPayload eventId="77" string="SER-EV"/>')
    evt(box, '<AddressConnIdStringPayload eventId="81" address="1" connectionId="3" string="pw"/>')
    # Through the same queue afterwards: once it is there, none of the others can come.
    evt(box, '<QualifiedAddressPayload eventId="112" address="4242" connectionId="1"/>')
    assert session.wait_for(MsgType.RELEASE_PORT).device_address == 4242
    sent = {m.type for m in session.peer.messages()}
    assert not sent & {MsgType.CLAIM_PORT, MsgType.RENAME_SERVER, MsgType.LIST_REVERSE_CLIENTS,
                       MsgType.DEVICE_PASSWORD}


def test_ignore_request_to_an_old_server_shows_why_instead(sandbox):
    with HubServer(serial="OLD", server_version=(2, 4, 2)) as hub:
        write_config(sandbox, [f"127.0.0.1:{hub.port}"])
        proc = sandbox.start_client("-c", "/tmp/c.ini", wait_for=UP)
        session = hub.wait_session()
        session.wait_for(MsgType.CLIENT_READY)
        evt(sandbox, '<IgnoreDevicePayload eventId="74" idVendor="1" idProduct="2" connectionId="1" '
                     'deviceSerial="" qualifyBySerial="false"/>')
        sandbox.wait_log(LOG, "This server is version 2.4.2", proc=proc)
        assert "Only supported with server version 2.4.3 or later." in sandbox.read(LOG)
        assert MsgType.IGNORE_DEVICE not in [m.type for m in session.peer.messages()]
        stop(proc)


def test_of_two_servers_with_one_serial_the_one_kept_gets_the_rename(sandbox):
    """The client keeps one connection per serial; a rename by serial reaches that one."""
    with HubServer(serial="TWIN") as first, HubServer(serial="TWIN") as second:
        write_config(sandbox, [f"127.0.0.1:{first.port}", f"127.0.0.1:{second.port}"])
        proc = sandbox.start_client("-c", "/tmp/c.ini", wait_for=UP)
        sandbox.wait_log(LOG, "Server TWIN is already connected as connection", proc=proc)
        sessions = [first.wait_session(), second.wait_session()]
        closed, kept = split_by_close(sessions)
        assert len(closed) == 1 and len(kept) == 1
        evt(sandbox, '<RenameServerPayload eventId="18" serverSerial="TWIN" serverName="One"/>')
        assert_sent(kept[0], pm.rename_server("One"))
        stop(proc)


# --- the server's own messages ------------------------------------------------------------

def test_server_texts_reach_the_log_as_data(session_with_client):
    box, session, proc = session_with_client
    port = session.peer.sock.getsockname()[1]
    session.send(pm.server_message("Disk %s is 100%n full"))
    box.wait_log(LOG, f"Disk %s is 100%n full (127.0.0.1:{port})", proc=proc)
    session.send(pm.server_message_box("Maintenance at %d o'clock %s"))
    box.wait_log(LOG, "Maintenance at %d o'clock %s", proc=proc)
    session.send(pm.unbind_ack(4, -1))
    box.wait_log(LOG, "There was an error unsharing this device", proc=proc)
    session.send(pm.port_power_ack(-3))
    box.wait_log(LOG, "Change port power returned -3", proc=proc)


def test_short_and_broken_messages_are_dropped_and_the_connection_goes_on(session_with_client):
    box, session, proc = session_with_client
    session.send(Message(MsgType.DEVICE_INFO, bytes(225)))
    box.wait_log(LOG, "Server message 16 of connection 1 dropped: 225 payload bytes, at least 226 expected",
                 proc=proc)
    session.send(Message(MsgType.SERVER_MESSAGE_BOX, b"%s" * 15))
    box.wait_log(LOG, "Server message 45 of connection 1 dropped: 30 payload bytes, at least 32 expected",
                 proc=proc)
    session.send(pm.iso_compact_ack(3, [(100, bytes(10), 0)], packed=0x7FFFFFFF))
    box.wait_log(LOG, "for device 3 dropped: packed data runs past the payload", proc=proc)
    session.send(pm.iso_compact_ack(3, [(0xFFFFFFFF, bytes(1), 0), (0xFFFFFFFF, b"", 0)]))
    box.wait_log(LOG, "packet lengths add up to more than a message may hold", proc=proc)
    pings = len([m for m in session.peer.messages() if m.type == MsgType.PING])
    session.wait_for(MsgType.PING, count=pings + 2)
    assert not session.peer.closed_by_client
    assert proc.poll() is None
