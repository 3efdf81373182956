"""The long hostile-server run (not part of CI): the client, best the ASan/UBSan build, connected
to two servers that send a random mix of valid messages of every type, mutated payloads, LZ4
frames, time requests, unknown types and lies about sizes (tests/peers/flood_server.py, mode
"mixed"), one over plain TCP and one over TLS (socat in front). A lie ends a connection and the
client comes back every second. Every 10 s it samples the client's memory, the log's size
and "VERSION"; at the end SIGTERM must end the client with status 0 within 5 s. It fails on
any sanitizer report, memory that grows after the first minute, a log of 10 MB or more, or a
control channel that does not answer within 2 s.

    build-asan: cmake -S . -B build-asan -DPORTVANE_SANITIZE=ON && cmake --build build-asan -j4
    VEDIZUDA=build-asan/vedizuda tests/run_isolated.sh /usr/bin/python3 \\
        tests/process/soak_hostile_server.py --minutes 5
"""

import argparse
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))

from flood_server import FloodServer  # noqa: E402
from ipc_client import socket_request  # noqa: E402
from sandbox import Sandbox  # noqa: E402
from test_hostile_server import LOG, UP, log_size, rss_kb  # noqa: E402
from test_tls import SocatFront, certificates, tls_settings  # noqa: E402

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "SUMMARY: ")
LOG_LIMIT = 10 * 1024 * 1024
FLAT_SLACK_KB = 10 * 1024


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=5)
    parser.add_argument("--interval", type=float, default=10)
    args = parser.parse_args(argv)

    box = Sandbox()
    failures = []
    try:
        certs = certificates(box)
        with FloodServer("mixed", serial="SOAK-PLAIN", seed=1) as plain, \
                FloodServer("mixed", serial="SOAK-TLS", seed=2) as behind_tls:
            front = SocatFront(behind_tls.port, certs)
            try:
                box.write("/tmp/c.ini",
                          f"[Settings]\nManualHubs=127.0.0.1:{plain.port},127.0.0.1:{front.port}\n"
                          f"[Transport]\nPingInterval=1\nPingTimeout=4\n"
                          + tls_settings([front.port])
                          + "AutoRefreshLookupPeriod=1\n")
                err = open(box.path("/tmp/client.err"), "wb")
                # ASan keeps freed blocks in a quarantine of 256 MB by default, which alone would
                # look like growth for the first minutes; a small one shows the client's own.
                env = {"ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0:quarantine_size_mb=16",
                       "UBSAN_OPTIONS": "print_stacktrace=1"}
                if os.environ.get("MALLOC_ARENA_MAX"):
                    env["MALLOC_ARENA_MAX"] = os.environ["MALLOC_ARENA_MAX"]
                proc = box.spawn([box.BINARY, "-l", LOG, "-c", "/tmp/c.ini"], stdout=err, stderr=err, env=env)
                box.wait_log(LOG, UP, timeout=60, proc=proc)
                samples = []
                started = time.monotonic()
                end = started + args.minutes * 60
                while time.monotonic() < end and proc.poll() is None:
                    asked = time.monotonic()
                    try:
                        answer = socket_request(box, "VERSION", timeout=5).decode()
                    except OSError as e:
                        answer = "failed: %s" % e
                    took = time.monotonic() - asked
                    sample = (time.monotonic() - started, rss_kb(proc.pid), log_size(box), took, answer)
                    samples.append(sample)
                    print("%6.0f s  rss %7d kB  log %9d B  VERSION %.3f s %s" % sample, flush=True)
                    if took >= 2.0 or answer != "5.4.9":
                        failures.append("control channel: %.2f s, %r" % (took, answer))
                    time.sleep(max(0.0, args.interval - (time.monotonic() - asked)))
                if proc.poll() is not None:
                    failures.append("client ended during the run with status %s" % proc.returncode)
                else:
                    asked = time.monotonic()
                    proc.send_signal(signal.SIGTERM)
                    status = proc.wait(timeout=30)
                    took = time.monotonic() - asked
                    print("SIGTERM: status %d after %.2f s" % (status, took))
                    if status != 0 or took >= 5.0:
                        failures.append("SIGTERM: status %d after %.2f s" % (status, took))
                after_first_minute = [s[1] for s in samples if s[0] >= 60]
                if after_first_minute and max(after_first_minute) - after_first_minute[0] > FLAT_SLACK_KB:
                    failures.append("memory grew after the first minute: %d -> %d kB" % (
                        after_first_minute[0], max(after_first_minute)))
                final_log = log_size(box)
                if final_log >= LOG_LIMIT:
                    failures.append("log reached %d bytes" % final_log)
                err.close()
                report = box.read("/tmp/client.err", "rb").decode(errors="replace")
                if any(mark in report for mark in SANITIZER_MARKS):
                    failures.append("sanitizer report:\n" + report[-4000:])
                print("servers:", plain.stats(), behind_tls.stats())
                print("peak rss %d kB, log %d bytes" % (max(s[1] for s in samples), final_log))
            finally:
                front.close()
    finally:
        box.close()
    for failure in failures:
        print("FAILED:", failure)
    print("PASSED" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
