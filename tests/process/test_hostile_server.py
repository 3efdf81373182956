"""A hostile or broken server against the real client: floods of every kind of message the
client acts on (time requests it never reads the replies to, device announcements with auto-use
off and on, bind and unbind acknowledgements, server texts, message boxes, the other server
messages), of messages no handler takes, and of broken frames. Throughout, the client's memory,
its control channel and its log must stay within bounds, and SIGTERM or "EXIT" must still end it
at once. The servers (tests/peers/flood_server.py) run in the test's network namespace
(tests/run_isolated.sh), on loopback."""

import os
import signal
import time

import pytest

from flood_server import FloodServer
from ipc_client import socket_request
from patience import PATIENCE

UP = "IPC available at /tmp/vedizuda"
LOG = "/tmp/client.log"
# The floods that fill the queues run long enough to show memory staying flat once they are
# full; the others a few seconds each.
LONG_FLOOD_SECONDS = 15
SHORT_FLOOD_SECONDS = 4
RSS_LIMIT_KB = 300 * 1024
# Once the queues are full, memory stays where it is (judged on the long floods only).
RSS_SECOND_HALF_GROWTH_KB = 20 * 1024
FLAT_MEMORY_MIN_SAMPLES = 10
LOG_GROWTH_LIMIT = 1024 * 1024
FLOOD_STARTED_BYTES = 256 * 1024
AUTO_USE = "[AutoShare]\nAll=1\n"
# Run with the sanitizer build, ASan would keep up to 256 MB of freed blocks in quarantine, which
# looks like growth; the plain build ignores the setting.
SMALL_ASAN_QUARANTINE = {"ASAN_OPTIONS": "quarantine_size_mb=16"}


def write_config(box, port, extra=""):
    box.write("/tmp/c.ini", f"[Settings]\nManualHubs=127.0.0.1:{port}\n"
                            f"[Transport]\nPingInterval=1\nPingTimeout=4\n"
                            f"[General]\nAutoRefreshLookupPeriod=1\n{extra}")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def log_size(box):
    return os.path.getsize(box.path(LOG))


class Watch:
    """Samples the client once a second: resident memory, the time "VERSION" takes on the
    local socket, and the log's size."""

    def __init__(self, box, proc):
        self.box = box
        self.proc = proc
        self.samples = []

    def run(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            started = time.monotonic()
            try:
                answer = socket_request(self.box, "VERSION", timeout=5).decode()
            except OSError as e:
                answer = "failed: %s" % e
            took = time.monotonic() - started
            self.samples.append((rss_kb(self.proc.pid), took, answer, log_size(self.box)))
            assert self.proc.poll() is None, "client ended during the flood"
            time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))

    def check(self, start_log):
        peak = max(s[0] for s in self.samples)
        half = len(self.samples) // 2
        late_growth = max(s[0] for s in self.samples[half:]) - max(s[0] for s in self.samples[:half])
        slowest = max(s[1] for s in self.samples)
        growth = self.samples[-1][3] - start_log
        summary = "peak %d kB (+%d kB in the second half), slowest VERSION %.2f s, log +%d bytes" % (
            peak, late_growth, slowest, growth)
        assert peak < RSS_LIMIT_KB, summary
        if len(self.samples) >= FLAT_MEMORY_MIN_SAMPLES:
            assert late_growth < RSS_SECOND_HALF_GROWTH_KB, summary
        assert all(s[2] == "5.4.9" for s in self.samples), (summary, self.samples)
        assert slowest < 2.0, summary
        assert growth < LOG_GROWTH_LIMIT, summary
        return summary


def wait_flooding(server, timeout=PATIENCE):
    """Until the server has had a whole batch taken off its hands: from then on the client is
    under the flood for the time the test watches it."""
    deadline = time.monotonic() + timeout
    while server.stats()["sent"] < FLOOD_STARTED_BYTES:
        assert time.monotonic() < deadline, "the flood did not start: %s" % server.stats()
        time.sleep(0.05)


def ends_at_once(box, proc, how):
    """SIGTERM or "EXIT" ends the client within 5 s with status 0, flood or no flood."""
    started = time.monotonic()
    if how == "SIGTERM":
        proc.send_signal(signal.SIGTERM)
    else:
        assert socket_request(box, "EXIT", timeout=5).decode() == "OK"
    status = proc.wait(timeout=15)
    took = time.monotonic() - started
    assert status == 0
    assert took < 5.0, "%s took %.1f s" % (how, took)


# (flood server mode, client configuration added, seconds, how the client is ended)
FLOODS = [
    ("time", "", LONG_FLOOD_SECONDS, "SIGTERM"),
    ("unknown", "", LONG_FLOOD_SECONDS, "EXIT"),
    ("devices", "", LONG_FLOOD_SECONDS, "EXIT"),
    ("devices", AUTO_USE, SHORT_FLOOD_SECONDS, "SIGTERM"),
    ("acks", "", SHORT_FLOOD_SECONDS, "EXIT"),
    ("acks", AUTO_USE, SHORT_FLOOD_SECONDS, "SIGTERM"),
    ("texts", "", SHORT_FLOOD_SECONDS, "EXIT"),
    ("boxes", "", SHORT_FLOOD_SECONDS, "SIGTERM"),
    ("others", "", SHORT_FLOOD_SECONDS, "EXIT"),
    ("corrupt", "", LONG_FLOOD_SECONDS, "SIGTERM"),
]


@pytest.mark.parametrize("mode,extra,seconds,ending", FLOODS,
                         ids=["%s%s" % (f[0], "-auto-use" if f[1] else "") for f in FLOODS])
def test_flooding_server_cannot_exhaust_the_client(sandbox, mode, extra, seconds, ending):
    with FloodServer(mode) as server:
        write_config(sandbox, server.port, extra)
        proc = sandbox.start_client("-c", "/tmp/c.ini", wait_for=UP, env=SMALL_ASAN_QUARANTINE)
        start_log = log_size(sandbox)
        wait_flooding(server)
        watch = Watch(sandbox, proc)
        watch.run(seconds)
        summary = watch.check(start_log)
        print(mode, summary, server.stats())
        ends_at_once(sandbox, proc, ending)
    log = sandbox.read(LOG)
    if mode != "corrupt":
        # The flooding servers never close: the end was the client's, and it says so.
        assert "remotely disconnected" not in log
        assert "closed by this client" in log
