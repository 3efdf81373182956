"""The real client with many idle servers: what a connection costs.

For each count N (default 0 and 256) the benchmark starts N Python test hubs on loopback,
lists them all in "/Settings/ManualHubs" and starts the real client in a sandbox
(tests/process/sandbox.py). Once every hub has its MSG_CLIENT_READY it measures, with the
client otherwise idle:

  connected     seconds from the client's start until the last hub got MSG_CLIENT_READY
                (the manual list is first scanned one second after start);
  memory        the client's resident memory (VmRSS) a second after that;
  threads       the client's threads then, and per server beyond those it has with none;
  socket p50    the median round trip of sequential "VERSION" requests through the program's
                own control client, and the same for the C yardstick (bench/socket_yardstick.c:
                accept, read, answer, close, one thread) at the same socket path in a sandbox of
                its own, asked in alternating batches in the same run, and their ratio;
  main thread   CPU time of the client's main thread per "VERSION" request over the socket
                (/proc/<pid>/task/<pid>/schedstat over a batch, less the idle rate);
  refresh       main-thread CPU time of one rescan of the manual list ("EVT" with event id
                96, the manual service's part of every periodic refresh) less that of an
                "EVT" of an id nothing handles;
  pipes         median and 99th percentile of sequential "VERSION" round trips through the
                pipe pair.

Every count is measured --runs times (default 3), the counts taking turns, and each figure is
given as min / median / max over the runs, with the machine's load average while measured.

Run it as root in a network namespace of its own:
  tests/run_isolated.sh /usr/bin/python3 bench/many_servers.py --build build [--counts 0,256]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "process"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))

UP = "IPC available at /tmp/vedizuda"
LOG = "/tmp/client.log"
SOCKET = "/tmp/vedizuda_ipc/socket"
VERSION = "5.4.9"


def main_thread_ns(pid):
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def process_cpu_s(pid):
    """CPU seconds of every thread of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_fields(pid):
    """Resident memory in MiB and the number of threads."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["VmRSS"][0]) / 1024, int(fields["Threads"][0])


def load_average():
    return os.getloadavg()[0]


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
    """Median and 99th percentile in microseconds of count sequential "VERSION" requests."""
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


class Yardstick:
    """bench/socket_yardstick at the client's socket path, in a sandbox of its own."""

    def __init__(self, args):
        from sandbox import Sandbox

        self.box = Sandbox()
        self.tool = self.box.install(os.path.join(args.build, "bench", "control_latency"))
        program = self.box.install(os.path.join(args.build, "bench", "socket_yardstick"))
        os.makedirs(self.box.path(os.path.dirname(SOCKET)), mode=0o700, exist_ok=True)
        self.proc = self.box.spawn([program, SOCKET, VERSION], stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "READY":
            raise RuntimeError("the socket yardstick did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.box.close()


def side_by_side(box, tool, yardstick, count, batches=4):
    """Median round trips of the client and of the yardstick, asked in alternating batches;
    each the median of its batches' medians."""
    ours, theirs = [], []
    for _ in range(batches):
        ours.append(latencies(box, tool, "socket", count // batches)[0])
        theirs.append(latencies(yardstick.box, yardstick.tool, "socket", count // batches)[0])
    return statistics.median(ours), statistics.median(theirs)


def run_count(count, args):
    from sandbox import Sandbox

    hubs = HubGroups(count)
    box = Sandbox()
    yardstick = Yardstick(args)
    try:
        tool = box.install(os.path.join(args.build, "bench", "control_latency"))
        entries = ",".join(f"127.0.0.1:{port}" for port in hubs.ports)
        # No periodic refresh during the measures: the rescans are asked for explicitly.
        box.write("/tmp/c.ini", f"[Settings]\nManualHubs={entries}\n"
                                f"[General]\nAutoRefreshLookupPeriod=100000\n")
        loads = [load_average()]
        started = time.monotonic()
        proc = box.start_client("-c", "/tmp/c.ini", log=LOG, wait_for=UP)
        pid = proc.pid
        connected = hubs.last_ready() - started if count else 0.0
        connect_cpu = process_cpu_s(pid)
        connect_main = main_thread_ns(pid) / 1e9
        time.sleep(1.0)
        rss, threads = status_fields(pid)

        per_request = cost_of_batch(box, pid, tool, "VERSION", args.requests)
        noop = cost_of_batch(box, pid, tool, 'EVT,<x eventId="30000"/>', args.rescans, settle=0.5)
        rescan = cost_of_batch(box, pid, tool, 'EVT,<x eventId="96"/>', args.rescans, settle=0.5)
        pipes = latencies(box, tool, "pipes", args.requests)
        socket_p50, yardstick_p50 = side_by_side(box, tool, yardstick, args.requests)
        loads.append(load_average())
        proc.terminate()
        proc.wait(timeout=60)
        return {
            "servers": count,
            "connected_s": connected,
            "rss_mib": rss,
            "threads": threads,
            "connect_cpu_s": connect_cpu,
            "connect_main_s": connect_main,
            "request_us": per_request / 1000,
            "refresh_ms": max(rescan - noop, 0) / 1e6,
            "pipes_p50": pipes[0],
            "pipes_p99": pipes[1],
            "socket_p50": socket_p50,
            "yardstick_p50": yardstick_p50,
            "loads": loads,
        }
    finally:
        yardstick.close()
        box.close()
        hubs.close()


def spread(values, form):
    """min / median / max of the values."""
    return " / ".join(form.format(v) for v in (min(values), statistics.median(values), max(values)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--counts", default="0,256")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--requests", type=int, default=1000)
    parser.add_argument("--rescans", type=int, default=20)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    os.environ.setdefault("VEDIZUDA", os.path.join(args.build, "vedizuda"))
    import sandbox
    sandbox.VEDIZUDA = os.environ["VEDIZUDA"]

    counts = [int(n) for n in args.counts.split(",")]
    rows = {n: [] for n in counts}
    for _ in range(args.runs):
        for n in counts:
            rows[n].append(run_count(n, args))

    def each(n, key):
        return [r[key] for r in rows[n]]

    # The fixed threads: those of the smallest count, per run.
    fewest = min(counts)
    fixed = statistics.median(each(fewest, "threads"))
    base_request = statistics.median(each(fewest, "request_us"))
    loads = [load for n in counts for r in rows[n] for load in r["loads"]]

    print(f"\nMany idle servers, {args.runs} runs per count; every figure min / median / max over the runs")
    print(f"load average (1 min) while measured: {spread(loads, '{:.1f}')} on {os.cpu_count()} cpus")
    print(f"{'servers':>7}  {'connected s':>20}  {'resident MiB':>20}  {'threads':>17}  "
          f"{'per server':>20}  {'socket p50 us':>20}  {'C yardstick p50 us':>20}  {'ratio':>20}")
    for n in counts:
        per_server = [(t - fixed) / n for t in each(n, "threads")] if n else [0.0]
        ratios = [r["socket_p50"] / r["yardstick_p50"] for r in rows[n]]
        print(f"{n:>7}  {spread(each(n, 'connected_s'), '{:.2f}'):>20}  {spread(each(n, 'rss_mib'), '{:.1f}'):>20}  "
              f"{spread(each(n, 'threads'), '{:.0f}'):>17}  {spread(per_server, '{:.2f}'):>20}  "
              f"{spread(each(n, 'socket_p50'), '{:.0f}'):>20}  {spread(each(n, 'yardstick_p50'), '{:.0f}'):>20}  "
              f"{spread(ratios, '{:.2f}'):>20}")
    print(f"goals (quiet machine) at 256: resident at most 32 MiB; at most 3 threads per server beyond the "
          f"{fixed:.0f} with none; all connected within 1.6 s; socket p50 at most 2 x the yardstick, at 0 and 256")

    print(f"\n{'servers':>7}  {'main thread us/rq':>24}  {'vs fewest':>20}  {'refresh ms':>20}  "
          f"{'connect cpu s (main)':>22}  {'pipes p50 / p99 us':>24}")
    for n in counts:
        ratios = [r["request_us"] / base_request for r in rows[n]] if base_request else [0.0]
        cpu = statistics.median(each(n, "connect_cpu_s"))
        main_cpu = statistics.median(each(n, "connect_main_s"))
        pipes = f"{statistics.median(each(n, 'pipes_p50')):.0f} / {statistics.median(each(n, 'pipes_p99')):.0f}"
        print(f"{n:>7}  {spread(each(n, 'request_us'), '{:.1f}'):>24}  {spread(ratios, '{:.2f}'):>20}  "
              f"{spread(each(n, 'refresh_ms'), '{:.2f}'):>20}  {f'{cpu:.2f} ({main_cpu:.2f})':>22}  {pipes:>24}")
    print("must keep holding: main-thread cost per request at 256 within 0.8-1.1 x that at 0; a rescan about "
          "0.3 ms (medians for the cpu and pipe columns)")


if __name__ == "__main__":
    main()
