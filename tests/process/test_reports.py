"""The reports of the real client about servers it is connected to: LIST, DEVICE INFO,
SERVER INFO, GET CLIENT STATE and HELP, with the devices announced by Python protocol test
servers. What a script reads: the texts byte for byte, the XML through an independent parser,
and every address the client prints taken back by the client's commands."""

import re
import time
import xml.etree.ElementTree as ElementTree

import pytest

import protocol_messages as pm
from ipc_client import socket_request
from protocol_server import HubBehaviour, HubDevice, HubServer
from patience import PATIENCE

UP = "IPC available at /tmp/vedizuda"
# The identity the test server gives the client's connection in its hello.
CONNECTION_UUID = bytes(range(16))
OTHER_UUID = bytes([0xEE] * 16)
IP4 = bytes([192, 168, 1, 20])
IP6_LOOPBACK = bytes(15) + b"\x01"


def ask(box, request):
    return socket_request(box, request).decode()


def start(box, hubs):
    box.write("/tmp/c.ini", "[Settings]\nManualHubs=%s\n" % ",".join("127.0.0.1:%d" % h.port for h in hubs))
    return box.start_client("-c", "/tmp/c.ini", wait_for=UP)


def device_lines(listing):
    return [line for line in listing.split("\n") if line.startswith("  ")]


def wait_for_devices(box, count, timeout=PATIENCE):
    deadline = time.time() + timeout
    while True:
        listing = ask(box, "LIST")
        if len(device_lines(listing)) >= count or time.time() > deadline:
            return listing
        time.sleep(0.05)


def standard_devices():
    return [
        pm.device_info(114, state=1, product="Scanner"),
        pm.device_info(115, state=3, product="Flatbed", nickname="Own", client_id="me",
                       bound_uuid=CONNECTION_UUID, bound_ip=IP4),
        pm.device_info(116, state=3, product="Disk", client_id="bob", bound_uuid=OTHER_UUID, bound_ip=IP4,
                       bound_hostname="bobs-pc", serial="SN-116"),
        pm.device_info(117, state=3, product="Key", client_id="carol", bound_uuid=OTHER_UUID, bound_ip=IP4,
                       bound_hostname="carols-pc", hide_client=True),
        pm.device_info(118, state=3, product="Modem", client_id="dave", bound_uuid=OTHER_UUID,
                       bound_ip6=IP6_LOOPBACK),
    ]


@pytest.fixture
def one_hub(sandbox):
    with HubServer(serial="SER-1", name="Hub One", hostname="nas1", after_ready=standard_devices()) as hub:
        proc = start(sandbox, [hub])
        wait_for_devices(sandbox, 5)
        yield sandbox, hub
        proc.terminate()
        proc.wait(timeout=20)


def test_list_shows_every_kind_of_device_and_the_switches(one_hub):
    box, hub = one_hub
    # Rules written after the announcements, so that no rule makes the client use a device.
    assert ask(box, "CONFIG_WRITE_STRING,/AutoShare/Hub One.22136.4660.114,1") == "OK"
    assert ask(box, "CONFIG_WRITE_STRING,/AutoShare/Hub One.116,0") == "OK"
    assert ask(box, "CONFIG_WRITE_BOOL,/General/ReverseLookup,1") == "OK"
    assert ask(box, "LIST") == (
        "Portvane IPC, below are the available devices:\n"
        "(Value in brackets = address, * = Auto-Use)\n"
        "\n"
        "Hub One (nas1:%d) \n"
        "  *--> Scanner (nas1.114) \n"
        "   --> Own (nas1.115) (In-use by you)\n"
        "   --> Disk (nas1.116) (In-use by:bob at 192.168.1.20)\n"
        "   --> Key (nas1.117) (In-use by someone)\n"
        "   --> Modem (nas1.118) (In-use by:dave at ::1)\n"
        "\n"
        "Auto-Find currently off\n"
        "Auto-Use All currently off\n"
        "Reverse Lookup currently on\n"
        "Reverse SSL Lookup currently off\n"
        "Portvane not running as a service" % hub.port)


def test_device_info_of_each_device(one_hub):
    box, _hub = one_hub
    head = "VENDOR: Acme\nVENDOR ID: 0x1234\nPRODUCT: %s\nPRODUCT ID: 0x5678\n"
    assert ask(box, "DEVICE INFO,nas1.114") == "ADDRESS: nas1.114\n" + head % "Scanner" + "IN USE BY: NO ONE\n"
    assert ask(box, "DEVICE INFO,nas1.115") == (
        "ADDRESS: nas1.115\n" + head % "Flatbed" + "NICKNAME: Own\nIN USE BY: YOU\n")
    assert ask(box, "DEVICE INFO,nas1.116") == (
        "ADDRESS: nas1.116\n" + head % "Disk" + "SERIAL: SN-116\nIN USE BY: bob AT 192.168.1.20 (bobs-pc)\n")
    assert ask(box, "DEVICE INFO,nas1.117") == "ADDRESS: nas1.117\n" + head % "Key" + "IN USE BY: SOMEONE"
    assert ask(box, "DEVICE INFO,nas1.118") == "ADDRESS: nas1.118\n" + head % "Modem" + "IN USE BY: dave AT ::1\n"
    assert ask(box, "DEVICE INFO,nas1.119") == ""
    for bad in ["nas1.abc", "NAS1.114", " nas1.114", "nas1:", "-1", "281474976710770"]:
        assert ask(box, "DEVICE INFO," + bad) == "ERROR: invalid address", bad


def test_every_listed_address_is_taken_back(one_hub):
    box, _hub = one_hub
    addresses = [re.search(r"\(([^()]*)\) (\(In-use|$)", line).group(1) for line in device_lines(ask(box, "LIST"))]
    assert addresses == ["nas1.114", "nas1.115", "nas1.116", "nas1.117", "nas1.118"]
    for address in addresses:
        assert ask(box, "DEVICE INFO," + address).startswith("ADDRESS: %s\n" % address)
        # The connection is 1: the same device by number.
        number = str((1 << 32) + int(address.split(".")[1]))
        assert ask(box, "DEVICE INFO," + number) == ask(box, "DEVICE INFO," + address)


def test_devices_are_used_and_released_by_their_listed_addresses(vhci_sandbox):
    box = vhci_sandbox
    with HubServer(HubBehaviour(devices=[HubDevice(7)], hostname="nas1", serial="S1", name="Named")) as named, \
            HubServer(HubBehaviour(devices=[HubDevice(8)], hostname="", serial="S2", name="Bare")) as bare:
        proc = start(box, [named, bare])
        try:
            addresses = [re.search(r"\(([^()]*)\) $", line).group(1) for line in device_lines(wait_for_devices(box, 2))]
            # The server without a host name is listed by number, whichever connection id it got.
            named_address, bare_address = sorted(addresses, key=lambda a: not a.startswith("nas1"))
            assert named_address == "nas1.7" and int(bare_address) & 0xFFFFFFFF == 8, addresses
            for address in addresses:
                assert ask(box, "USE," + address) == "OK", address
                assert "(%s) (In-use by you)" % address in ask(box, "LIST")
                assert ask(box, "DEVICE INFO," + address).endswith("IN USE BY: YOU\n")
                assert ask(box, "STOP USING," + address) == "OK", address
                assert "(%s) \n" % address in ask(box, "LIST")
        finally:
            proc.terminate()
            proc.wait(timeout=20)


def test_server_info(one_hub):
    box, hub = one_hub
    info = ask(box, "SERVER INFO, Hub One ")
    assert re.fullmatch(
        "NAME: Hub One\n"
        "VERSION: 6.1.0\n"
        "STATE: Logged in\n"
        "ADDRESS: 127.0.0.1 \\(127.0.0.1\\)\n"
        "PORT: %d\n"
        "CONNECTED FOR: [0-9]+ sec\n"
        "CONNECTION ID: 1\n"
        "INTERFACE: lo\n"
        "SERIAL NUMBER: SER-1\n" % hub.port, info), info
    assert ask(box, "SERVER INFO,hub one") == ""


CONNECTION_ATTRIBUTES = [
    "connectionId", "secure", "serverMajor", "serverMinor", "serverRevision", "remoteAdmin", "serverName",
    "interfaceName", "hostname", "serverSerial", "state", "connectedTime", "host", "port", "error", "uuid",
    "transportId", "farreachEnabled", "farreachAvailable", "farreachId", "farreachPin", "farreachAuthorized", "ip"]
DEVICE_ATTRIBUTES = [
    "vendor", "product", "idVendor", "idProduct", "address", "connectionId", "state", "serverSerial", "serverName",
    "serverInterfaceName", "deviceSerial", "connectionUUID", "boundConnectionUUID", "boundConnectionIp",
    "boundConnectionIp6", "boundClientHostname", "nickname", "clientId", "numConfigurations",
    "numInterfacesInFirstConfiguration", "firstInterfaceClass", "firstInterfaceSubClass", "firstInterfaceProtocol",
    "hideClientInfo"]


def test_client_state_is_xml_with_every_attribute_in_order(one_hub):
    box, hub = one_hub
    assert ask(box, "CONFIG_WRITE_STRING,/AutoShare/Hub One.22136.4660,1") == "OK"
    text = ask(box, "GET CLIENT STATE")
    root = ElementTree.fromstring(text)
    assert root.tag == "state" and not root.attrib
    [server] = list(root)
    assert server.tag == "server" and not server.attrib
    connection, *devices = list(server)
    assert connection.tag == "connection"
    assert list(connection.attrib) == CONNECTION_ATTRIBUTES
    c = connection.attrib
    assert (c["connectionId"], c["serverName"], c["hostname"], c["serverSerial"], c["host"], c["port"], c["ip"],
            c["state"], c["secure"], c["uuid"]) == (
        "1", "Hub One", "nas1", "SER-1", "127.0.0.1", str(hub.port), "127.0.0.1", "3", "false",
        "AAECAwQFBgcICQoLDA0ODw==")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", c["connectedTime"]), c["connectedTime"]
    assert [d.tag for d in devices] == ["device"] * 5
    for d in devices:
        assert list(d.attrib) == DEVICE_ATTRIBUTES + ["autoUse"]
        assert d.attrib["autoUse"] == "device"
    by_address = {d.attrib["address"]: d.attrib for d in devices}
    assert by_address["115"]["clientId"] == "me"
    assert by_address["115"]["boundConnectionUUID"] == by_address["115"]["connectionUUID"]
    assert by_address["116"]["boundConnectionIp"] == "wKgBFA=="
    # Hidden by its server: in use, but by nobody the report names.
    hidden = by_address["117"]
    assert (hidden["state"], hidden["hideClientInfo"], hidden["clientId"], hidden["boundClientHostname"],
            hidden["boundConnectionIp"]) == ("3", "true", "", "", "AAAAAA==")
    assert "carol" not in text


def test_help(one_hub):
    box, _hub = one_hub
    help_text = ask(box, "HELP")
    assert help_text.startswith("\nPortvane (v5.4.9) API commands (<> = required, [] = optional, | = OR):\n\n"
                                "List devices:\n    \"LIST\"\n"
                                "Get the detailed full client state as an XML Document:\n    GET CLIENT STATE\n")
    assert help_text.endswith("Help:\n    \"HELP\"\n"
                              "\nOnly root and the user the client runs as can send these commands. Debug mode "
                              "(\"EVT\" with event 5) writes every USB message of the remote devices, keystrokes "
                              "and disk contents included, to the system log and to /tmp/kelvara_driver.log; it "
                              "runs only when the client runs as root.\n"
                              "\nE.g: To get a list of devices, /tmp/.bin/vedizuda -t \"LIST\""
                              "\nE.g: Use a device, /tmp/.bin/vedizuda -t \"USE,QNAP.114\"")
    assert help_text.count(":\n    ") == 28


def test_server_texts_cannot_forge_report_lines(sandbox):
    devices = [pm.device_info(1, state=1, product="Pad", nickname="x) \n  *--> Forged (nas1.2) "),
               pm.device_info(2, state=3, product="Cam", client_id="eve\r\n   --> Fake", bound_uuid=OTHER_UUID,
                              bound_ip=IP4, bound_hostname="h\x01st")]
    with HubServer(serial="SER-E", name="Evil\nHub", hostname="", after_ready=devices) as hub:
        proc = start(sandbox, [hub])
        try:
            listing = wait_for_devices(sandbox, 2)
            lines = listing.split("\n")
            assert lines[3] == "Evil\ufffdHub (127.0.0.1:%d) " % hub.port
            # Without a host name the devices are listed by number.
            assert lines[4:6] == ["   --> x) \ufffd  *--> Forged (nas1.2)  (4294967297) ",
                                  "   --> Cam (4294967298) (In-use by:eve\ufffd\ufffd   --> Fake at 192.168.1.20)"]
            assert lines[6] == ""
            info = ask(sandbox, "DEVICE INFO,4294967298")
            assert info.endswith("IN USE BY: eve\ufffd\ufffd   --> Fake AT 192.168.1.20 (h\ufffdst)\n")
            assert info.count("\n") == 6
            root = ElementTree.fromstring(ask(sandbox, "GET CLIENT STATE"))
            assert root.find("server/connection").attrib["serverName"] == "Evil\ufffdHub"
            # Named exactly as the server sent it, shown as every report shows it.
            assert ask(sandbox, "SERVER INFO,Evil\nHub").startswith("NAME: Evil\ufffdHub\nVERSION: 6.1.0\n")
        finally:
            proc.terminate()
            proc.wait(timeout=20)


def test_two_servers_with_one_host_name_are_told_apart_by_number(sandbox):
    with HubServer(serial="SER-A", name="A", hostname="twin", after_ready=[pm.device_info(7, state=1)]) as a, \
            HubServer(serial="SER-B", name="B", hostname="twin", after_ready=[pm.device_info(7, state=1)]) as b:
        proc = start(sandbox, [a, b])
        try:
            lines = device_lines(wait_for_devices(sandbox, 2))
            addresses = sorted(re.search(r"\(([0-9]+)\) $", line).group(1) for line in lines)
            assert addresses == [str((1 << 32) + 7), str((2 << 32) + 7)]
            assert ask(sandbox, "DEVICE INFO,twin.7") == "ERROR: invalid address"
            for address in addresses:
                assert ask(sandbox, "DEVICE INFO," + address).startswith("ADDRESS: %s\n" % address)
        finally:
            proc.terminate()
            proc.wait(timeout=20)


def test_no_connection(sandbox):
    proc = sandbox.start_client(wait_for=UP)
    try:
        assert ask(sandbox, "LIST") == (
            "Portvane IPC, below are the available devices:\n"
            "(Value in brackets = address, * = Auto-Use)\n"
            "\n"
            "\n"
            "Auto-Find currently off\n"
            "Auto-Use All currently off\n"
            "Reverse Lookup currently off\n"
            "Reverse SSL Lookup currently off\n"
            "Portvane not running as a service")
        assert ask(sandbox, "GET CLIENT STATE") == "<state/>\n"
        assert ask(sandbox, "SERVER INFO,anything") == ""
        assert ask(sandbox, "DEVICE INFO,4294967297") == ""
    finally:
        proc.terminate()
        proc.wait(timeout=20)
