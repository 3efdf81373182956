"""The lookup and manual server commands of the real client, driven as a user does with -t:
the auto-find switch (against avahi on a link of the test's own), the two reverse listeners,
the manual server list with every host form, the question for a server's reverse clients and
the renames, which must reach the protocol test server as the requests it defines."""

import threading
import time

import pytest

import protocol_messages as pm
import test_connections as plain
from protocol_server import HubBehaviour, HubServer, HubSession, MsgType, Peer, connect_out
from test_mdns_client import Hub, clients, link  # noqa: F401 (fixtures)
from patience import PATIENCE

LOG = plain.LOG
control = plain.control


def listening(port):
    """Whether a socket of this network namespace listens on the TCP port. Read from the kernel's
    table rather than by connecting: a probe would itself be a server to the client."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    return True
    return False


def wait_listening(port, wanted, timeout=PATIENCE):
    deadline = time.monotonic() + timeout
    while listening(port) != wanted:
        assert time.monotonic() < deadline, "port %d %s" % (port, "never opened" if wanted else "stays open")
        time.sleep(0.05)


def wait_log_count(sandbox, texts, count, timeout=PATIENCE):
    """The log once each text stands in it at least count times, or as it is when time runs out."""
    deadline = time.monotonic() + timeout
    while True:
        log = sandbox.read(LOG) if sandbox.exists(LOG) else ""
        if all(log.count(text) >= count for text in texts) or time.monotonic() > deadline:
            return log
        time.sleep(0.05)


def test_autofind_switches_the_browse_on_and_off(link, clients):  # noqa: F811
    hub = Hub(link, "HUB-AUTOFIND")
    link.start_avahi([("_dudiz._tcp", "Hub", hub.port, "HUB-AUTOFIND")])
    client = clients("[General]\nBonjourLookupTimeout=255\n")
    assert client.control("AUTOFIND") == "OK"
    client.wait_log("Auto-find (Bonjour) on")
    client.wait_log("Auto-find (Bonjour SSL) on")
    assert client.control("CONFIG_READ_BOOL,/General/AutoFind") == "TRUE"
    assert hub.wait_for("GOT 1 9 ", PATIENCE), client.log()
    assert client.wait_udp_sockets(lambda n: n == 2, PATIENCE) == 2

    assert client.control("autofind") == "OK"
    assert client.wait_udp_sockets(lambda n: n == 0, PATIENCE) == 0
    client.wait_log("Auto-find (Bonjour) stopped")
    client.wait_log("Auto-find (Bonjour SSL) stopped")
    assert client.control("CONFIG_READ_BOOL,/General/AutoFind") == "FALSE"
    client.stop()


@pytest.mark.parametrize("keyword,port,key", [("REVERSE", 17600, "ReverseLookup"),
                                              ("SSLREVERSE", 17599, "SSLReverseLookup")])
def test_reverse_switches_open_and_close_their_listener(sandbox, keyword, port, key):
    plain.write_config(sandbox, [])
    proc = plain.start(sandbox)
    assert not listening(port)
    # OFF while off, then ON twice: one start only.
    assert control(sandbox, keyword + " OFF") == "OK"
    assert control(sandbox, keyword + " ON") == "OK"
    wait_listening(port, True)
    assert control(sandbox, keyword + " on") == "OK"
    assert control(sandbox, f"CONFIG_READ_BOOL,/General/{key}") == "TRUE"
    assert control(sandbox, keyword + " OFF") == "OK"
    wait_listening(port, False)
    assert control(sandbox, f"CONFIG_READ_BOOL,/General/{key}") == "FALSE"
    # The bare command toggles, on and off again.
    assert control(sandbox, keyword) == "OK"
    wait_listening(port, True)
    assert control(sandbox, keyword) == "OK"
    wait_listening(port, False)
    service = "SSLReverseLookupService" if keyword.startswith("SSL") else "ReverseLookupService"
    # The listener logs only after its port is open or closed, so the lines may trail the port.
    log = wait_log_count(sandbox, [f"{service} listening on port {port}", f"{service} stopped"], 2)
    assert log.count(f"{service} listening on port {port}") == 2
    assert log.count(f"{service} stopped") == 2
    plain.stop(proc)


def test_a_server_reaches_the_client_once_reverse_is_switched_on(sandbox):
    plain.write_config(sandbox, [])
    proc = plain.start(sandbox)
    assert control(sandbox, "REVERSE ON") == "OK"
    sandbox.wait_log(LOG, "ReverseLookupService listening on port 17600", proc=proc)
    session = HubSession(1, Peer(connect_out(17600)), HubBehaviour(serial="REV"))
    session.wait_for(MsgType.CLIENT_READY)
    assert control(sandbox, "GET_CONNECTION_IP_AS_STRING,1") == "127.0.0.1"
    plain.stop(proc)


@pytest.fixture
def one_hub(sandbox):
    """A running client connected to one hub that reports the host name "testhub"."""
    with HubServer(serial="SER-LOOKUP") as hub:
        plain.write_config(sandbox, [f"127.0.0.1:{hub.port}"])
        proc = plain.start(sandbox)
        session = hub.wait_session()
        session.wait_for(MsgType.CLIENT_READY)
        yield sandbox, hub, session
        plain.stop(proc)


def test_list_reverse_answers_the_servers_list(one_hub):
    box, _hub, session = one_hub
    answers = {}
    asking = threading.Thread(target=lambda: answers.setdefault("list", control(box, "LIST REVERSE,SER-LOOKUP")))
    asking.start()
    session.wait_for(MsgType.LIST_REVERSE_CLIENTS)
    session.send(pm.list_reverse_clients_ack("client-a:7577\nclient-b:7578"))
    asking.join(timeout=PATIENCE)
    assert answers["list"] == "client-a:7577\nclient-b:7578"

    started = time.monotonic()
    assert control(box, "LIST REVERSE,SER-OTHER") == "FAILED"
    # No sooner than the wait for the server's answer.
    assert time.monotonic() - started > 2.5
    assert len([m for m in session.peer.messages() if m.type == MsgType.LIST_REVERSE_CLIENTS]) == 1


def test_server_rename_reaches_the_server_by_name_or_address(one_hub):
    box, hub, session = one_hub
    assert control(box, f"SERVER RENAME,testhub:{hub.port},K\u00fcche") == "OK"
    assert session.wait_for(MsgType.RENAME_SERVER).pack() == pm.rename_server("K\u00fcche").pack()
    assert control(box, f"SERVER RENAME,127.0.0.1:{hub.port},Lab") == "OK"
    assert session.wait_for(MsgType.RENAME_SERVER, count=2).pack() == pm.rename_server("Lab").pack()
    # Another port, and a name that would reach into other configuration groups: nothing sent.
    assert control(box, f"SERVER RENAME,testhub:{hub.port + 1},Other") == "OK"
    assert control(box, f"SERVER RENAME,testhub:{hub.port},a/b") == "ERROR: Invalid server name"
    assert control(box, f"SERVER RENAME,testhub:{hub.port},{'n' * 128}") == "ERROR: Invalid server name"
    # A request that follows on the same queue; once it is there, no other rename can come.
    assert control(box, f"SERVER RENAME,testhub:{hub.port},Last") == "OK"
    assert session.wait_for(MsgType.RENAME_SERVER, count=3).pack() == pm.rename_server("Last").pack()
    renames = [m.payload for m in session.peer.messages() if m.type == MsgType.RENAME_SERVER]
    assert renames == ["K\u00fcche".encode(), b"Lab", b"Last"]


def test_manual_hub_commands_round_trip_with_every_host_form(sandbox):
    plain.write_config(sandbox, [])
    proc = plain.start(sandbox)
    with HubServer(serial="V4") as v4, HubServer(serial="V6", host="::1") as v6, \
            HubServer(serial="NAME") as named, HubServer(serial="DEFAULT", port=17602) as default:
        assert control(sandbox, f"MANUAL HUB ADD,127.0.0.1:{v4.port}") == "OK"
        assert control(sandbox, f"MANUAL HUB ADD,[::1]:{v6.port}") == "OK"
        assert control(sandbox, f"manual hub add, LocalHost:{named.port} ") == "OK"
        assert control(sandbox, "MANUAL HUB ADD,127.0.0.1") == "OK"
        sessions = {hub: hub.wait_session() for hub in (v4, v6, named, default)}
        for session in sessions.values():
            session.wait_for(MsgType.CLIENT_READY)
        # Stored once, in the one form the list keeps.
        assert control(sandbox, f"MANUAL HUB ADD,127.0.0.1:{v4.port}") == "OK"
        for bad in ("hub1:", "hub1:0", "hub1:65536", ""):
            assert control(sandbox, "MANUAL HUB ADD," + bad) == "ERROR: Invalid server address", bad
        listed = f"127.0.0.1:{v4.port}\n::1:{v6.port}\nlocalhost:{named.port}\n127.0.0.1:17602\n"
        assert control(sandbox, "MANUAL HUB LIST") == listed
        assert control(sandbox, "CONFIG_READ_STRING,/Settings/ManualHubs") == listed.strip().replace("\n", ",")

        assert control(sandbox, f"MANUAL HUB REMOVE,[::1]:{v6.port}") == "OK"
        assert sessions[v6].wait_closed()
        assert control(sandbox, "MANUAL HUB LIST") == \
            f"127.0.0.1:{v4.port}\nlocalhost:{named.port}\n127.0.0.1:17602\n"
        assert control(sandbox, "MANUAL HUB REMOVE ALL") == "OK"
        for hub in (v4, named, default):
            assert sessions[hub].wait_closed(), hub.behaviour.serial
        assert control(sandbox, "MANUAL HUB LIST") == ""
        assert v4.session_count() == 1 and v6.session_count() == 1
    plain.stop(proc)


def test_device_rename_reaches_the_server_with_the_devices_identity(sandbox):
    announced = pm.device_info(7, vendor_id=0x0781, product_id=0x5581, serial="SN-7", state=1)
    with HubServer(serial="SER-NICK", after_ready=[announced]) as hub:
        plain.write_config(sandbox, [f"127.0.0.1:{hub.port}"])
        proc = plain.start(sandbox)
        session = hub.wait_session()
        session.wait_for(MsgType.CLIENT_READY)
        time.sleep(0.5)
        assert control(sandbox, "DEVICE RENAME,testhub.7,K\u00fcche") == "OK"
        got = session.wait_for(MsgType.SET_DEVICE_NICKNAME)
        assert got.pack() == pm.set_device_nickname(0x0781, 0x5581, 7, "K\u00fcche").pack()
        assert control(sandbox, "CONFIG_WRITE_BOOL,/General/QualifyNicknameBySerial,TRUE") == "OK"
        assert control(sandbox, "DEVICE RENAME,4294967303,Lab") == "OK"
        got = session.wait_for(MsgType.SET_DEVICE_NICKNAME, count=2)
        assert got.pack() == pm.set_device_nickname(0x0781, 0x5581, 7, "Lab", "SN-7").pack()
        # Refused or unknown: nothing more reaches the server.
        assert control(sandbox, "DEVICE RENAME,testhub.7," + "n" * 64) == "ERROR: Nickname too long"
        assert control(sandbox, "DEVICE RENAME,otherhub.7,x") == "ERROR: Invalid address"
        assert control(sandbox, "DEVICE RENAME,testhub.8,x") == "OK"
        assert control(sandbox, "DEVICE RENAME,testhub.7,Last") == "OK"
        got = session.wait_for(MsgType.SET_DEVICE_NICKNAME, count=3)
        assert got.pack() == pm.set_device_nickname(0x0781, 0x5581, 7, "Last", "SN-7").pack()
        assert len([m for m in session.peer.messages() if m.type == MsgType.SET_DEVICE_NICKNAME]) == 3
        plain.stop(proc)
