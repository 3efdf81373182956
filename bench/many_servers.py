"""The real client with many idle servers: what a connection costs the main thread.

For each count N (default 0, 1, 16, 64, 256) the benchmark starts N Python test hubs on
loopback, lists them all in "/Settings/ManualHubs" and starts the real client in a sandbox
(tests/process/sandbox.py). Once every hub has its MSG_CLIENT_READY it measures, with the
client otherwise idle:

  connected     seconds from the client's start until the last hub got MSG_CLIENT_READY
                (the manual list is first scanned one second after start);
  per request   CPU time of the client's main thread per "VERSION" request over the socket
                (/proc/<pid>/task/<pid>/schedstat over a batch, less the idle rate);
  refresh       main-thread CPU time of one rescan of the manual list ("EVT" with event id
                96, the manual service's part of every periodic refresh) less that of an
                "EVT" of an id nothing handles;
  pipes/socket  median and 99th percentile of sequential "VERSION" round trips through the
                program's own control client (bench/control_latency.cpp), 1,000 each.

Run it as root in a network namespace of its own:
  tests/run_isolated.sh /usr/bin/python3 bench/many_servers.py --build build [--counts 0,256]
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "process"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))

UP = "IPC available at /tmp/vedizuda"
LOG = "/tmp/client.log"


def main_thread_ns(pid):
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def process_cpu_s(pid):
    """CPU seconds of every thread of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_rate(pid, seconds=1.0):
    """Main-thread nanoseconds per second while nothing is asked of the client."""
    before = main_thread_ns(pid)
    time.sleep(seconds)
    return (main_thread_ns(pid) - before) / seconds


def cost_of_batch(box, pid, tool, request, count, settle=0.3):
    """Main-thread CPU nanoseconds per request for count sequential requests over the socket,
    the idle rate taken out; settle lets work the requests queued finish inside the window."""
    rate = idle_rate(pid, 0.5)
    before = main_thread_ns(pid)
    start = time.monotonic()
    result = box.run([tool, "socket", str(count), request], timeout=600)
    if result.returncode != 0:
        raise RuntimeError("control requests failed: " + result.stdout.decode() + result.stderr.decode())
    time.sleep(settle)
    elapsed = time.monotonic() - start
    spent = main_thread_ns(pid) - before - rate * elapsed
    return max(spent, 0) / count


def latencies(box, tool, channel, count):
    result = box.run([tool, channel, str(count)], timeout=600)
    line = result.stdout.decode().strip()
    if result.returncode != 0:
        raise RuntimeError(f"{channel} requests failed: {line} {result.stderr.decode()}")
    words = line.split()
    return float(words[words.index("median") + 1]), float(words[words.index("p99") + 1])


class HubGroups:
    """The hubs in groups of GROUP, each group a process of its own (bench/idle_hubs.py)."""

    GROUP = 32

    def __init__(self, count):
        self.groups = []
        self.ports = []
        for first in range(0, count, self.GROUP):
            group = subprocess.Popen([sys.executable, os.path.join(HERE, "idle_hubs.py"), str(first),
                                      str(min(self.GROUP, count - first))],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.groups.append(group)
        for group in self.groups:
            line = group.stdout.readline().split()
            if not line or line[0] != "PORTS":
                raise RuntimeError("a hub group did not start")
            self.ports += [int(p) for p in line[1:]]

    def last_ready(self):
        """time.monotonic() of the last MSG_CLIENT_READY of every hub."""
        last = 0.0
        for group in self.groups:
            line = group.stdout.readline().split()
            if not line or line[0] != "READY":
                raise RuntimeError("a hub group did not see all its clients")
            last = max(last, float(line[1]))
        return last

    def close(self):
        for group in self.groups:
            group.stdin.close()
            group.wait(timeout=60)


def run_count(count, args):
    from sandbox import Sandbox

    hubs = HubGroups(count)
    box = Sandbox()
    try:
        tool = box.install(os.path.join(args.build, "bench", "control_latency"))
        entries = ",".join(f"127.0.0.1:{port}" for port in hubs.ports)
        # No periodic refresh during the measures: the rescans are asked for explicitly.
        box.write("/tmp/c.ini", f"[Settings]\nManualHubs={entries}\n"
                                f"[General]\nAutoRefreshLookupPeriod=100000\n")
        started = time.monotonic()
        proc = box.start_client("-c", "/tmp/c.ini", log=LOG, wait_for=UP)
        pid = proc.pid
        connected = hubs.last_ready() - started if count else 0.0
        connect_cpu = process_cpu_s(pid)
        connect_main = main_thread_ns(pid) / 1e9
        time.sleep(1.0)

        per_request = cost_of_batch(box, pid, tool, "VERSION", args.requests)
        noop = cost_of_batch(box, pid, tool, 'EVT,<x eventId="30000"/>', args.rescans, settle=0.5)
        rescan = cost_of_batch(box, pid, tool, 'EVT,<x eventId="96"/>', args.rescans, settle=0.5)
        pipes = latencies(box, tool, "pipes", args.requests)
        sock = latencies(box, tool, "socket", args.requests)
        proc.terminate()
        proc.wait(timeout=60)
        return {
            "servers": count,
            "connected_s": connected,
            "connect_cpu_s": connect_cpu,
            "connect_main_s": connect_main,
            "request_us": per_request / 1000,
            "refresh_ms": max(rescan - noop, 0) / 1e6,
            "pipes": pipes,
            "socket": sock,
        }
    finally:
        box.close()
        hubs.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--counts", default="0,1,16,64,256")
    parser.add_argument("--requests", type=int, default=1000)
    parser.add_argument("--rescans", type=int, default=20)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    os.environ.setdefault("VEDIZUDA", os.path.join(args.build, "vedizuda"))
    import sandbox
    sandbox.VEDIZUDA = os.environ["VEDIZUDA"]

    rows = [run_count(int(n), args) for n in args.counts.split(",")]
    base = rows[0]["request_us"] if rows else 0
    print(f"\n{'servers':>7} {'connected':>10} {'cpu (main)':>13} {'main thread':>14} {'vs first':>8} "
          f"{'refresh':>10} {'pipes median/p99':>20} {'socket median/p99':>20}")
    for r in rows:
        ratio = r["request_us"] / base if base else 0
        print(f"{r['servers']:>7} {r['connected_s']:>9.2f}s {r['connect_cpu_s']:>5.2f}s ({r['connect_main_s']:.2f}s) "
              f"{r['request_us']:>9.1f} us/rq {ratio:>8.2f} "
              f"{r['refresh_ms']:>7.2f} ms {r['pipes'][0]:>9.0f}/{r['pipes'][1]:<6.0f} us "
              f"{r['socket'][0]:>9.0f}/{r['socket'][1]:<6.0f} us")
    print("goals: 256 servers within 1.5 x the first row per request, refresh under 5 ms, connected within 2 s;"
          " pipes median under 1000 us and p99 under 5000 us; socket median under 100 us")


if __name__ == "__main__":
    main()
