"""Multicast DNS browse against real responders on a link of its own.

The lookup services run in-process in a small driver (tests/drivers/MdnsBrowseDriver.cpp),
the way the connection manager creates them, on the client side of a veth pair; avahi-daemon
or the crafted-answer responder runs on the other side.
"""

import json
import os
import subprocess

import pytest

from mdns_link import DRIVER, PEER_ADDRESS, PEERS, PYTHON, MdnsLink

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root")
SANITIZER_REPORTS = ("AddressSanitizer", "LeakSanitizer", "runtime error:")


@pytest.fixture
def link():
    box = MdnsLink()
    yield box
    box.close()


def found_lines(driver):
    return [l[len("FOUND "):] for l in driver.out.lines if l.startswith("FOUND ")]


def stop_and_quit(driver):
    driver.send("stop")
    stopped = driver.out.wait_for(lambda l: l.startswith("STOPPED "), 10)
    driver.send("quit")
    assert driver.wait() == 0, driver.err.text()
    for report in SANITIZER_REPORTS:
        assert report not in driver.err.text()
    return int(stopped.split()[1])


@needs_root
def test_avahi_announcements_reach_the_plain_and_the_tls_service(link):
    link.start_avahi({"_dudiz._tcp": ("Test Hub", 17602, "HUB-SERIAL-1"),
                      "_ssl_dudiz._tcp": ("Test TLS Hub", 17601, "HUB-SERIAL-2")})
    # An idle limit of 255 cycles keeps both browse runs going until they are stopped.
    driver = link.driver("--timeout", "255")
    driver.send("start")
    plain = "Bonjour|%s|17602|0|HUB-SERIAL-1" % PEER_ADDRESS
    tls = "Bonjour SSL|%s|17601|1|HUB-SERIAL-2" % PEER_ADDRESS
    for expected in (plain, tls):
        assert driver.out.wait_for(lambda l: l == "FOUND " + expected, 15), driver.out.text()
    assert set(found_lines(driver)) == {plain, tls}
    assert driver.out.wait_for(lambda l: l == "STATUS (Please wait, searching for hubs...)", 1)

    took = stop_and_quit(driver)
    assert took < 1500
    log = driver.err.text()
    for name in ("Bonjour", "Bonjour SSL"):
        assert "Auto-find (%s) on" % name in log
        assert "Auto-find (%s) stopped" % name in log
    # Both runs were still going, so the empty status text came with the stop.
    assert driver.out.lines.count("STATUS ") == 1


def crafted_cases(tmp_path):
    subprocess.run([PYTHON, os.path.join(PEERS, "mdns_responder.py"), "dump", str(tmp_path)], check=True)
    with open(tmp_path / "expected.json") as f:
        return json.load(f)


def test_crafted_datagrams_table(tmp_path):
    expected = crafted_cases(tmp_path)
    files = [str(tmp_path / (case + ".bin")) for case in expected]
    result = subprocess.run([DRIVER, "--parse"] + files, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    for report in SANITIZER_REPORTS:
        assert report not in result.stderr
    got, case = {}, None
    for line in result.stdout.splitlines():
        if line.startswith("FILE "):
            case = os.path.basename(line[5:])[:-4]
            got[case] = []
        elif line.startswith("ANSWER "):
            got[case].append(line[7:])
    assert got == {case: [s.replace("{if}", "veth-test") for s in servers] for case, servers in expected.items()}


@needs_root
def test_crafted_answers_against_the_running_service(link, tmp_path):
    expected = crafted_cases(tmp_path)
    responder = link.start_responder("--flood", "300")
    driver = link.driver("--timeout", "255")
    driver.send("start")
    sentinel = "Bonjour|%s|4999|0|SENTINEL" % PEER_ADDRESS
    assert driver.out.wait_for(lambda l: l == "FOUND " + sentinel, 20), (driver.out.text(), responder.out.text())
    stop_and_quit(driver)

    wanted = {"Bonjour|%s|0|%s" % tuple(s.replace("{if}", link.client_if).rsplit("|", 1))
              for servers in expected.values() for s in servers}
    wanted.add(sentinel)
    # Nothing but what the well-formed parts of the answers name; the TLS service, whose
    # question the responder does not answer, finds nothing.
    assert set(found_lines(driver)) == wanted
