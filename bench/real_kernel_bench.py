"""The speed a user sees: one USB disk used by the real kernel through (a) our client and the
fast RAM disk server over loopback, and (b) the kernel's own USB/IP path (qemu's emulated USB
disk on a USB-2-only xhci controller, usbip-host, usbipd, usbip attach over 127.0.0.1).

Runs inside the test guest (tests/qemu/real_kernel.py bench boots it); both paths are measured
in the same boot, alternately, three repetitions each:
  - sequential read and write of 128 MiB with dd and O_DIRECT (1 MiB blocks),
  - 4 KiB random reads at queue depth 1 (O_DIRECT), the mean latency of READS reads.
Absolute figures swing between boots under software emulation: compare within one boot.
At the end a table with min, median and max per path and the ratios (a) / (b) of the medians,
and the direct ceiling of the RAM disk server in the same guest.
"""

import json
import mmap
import os
import random
import statistics
import subprocess
import sys
import time

SOURCE = os.environ.get("PORTVANE_SOURCE", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("PORTVANE_BUILD", os.path.join(SOURCE, "build"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "qemu", "guest"))

from client_run import UNSERVED, Client  # noqa: E402
from kernel_usb import Failure, KernelUsbip, dd, disk_of, run  # noqa: E402

REPETITIONS = 3
MIB = 1024 * 1024
SEQUENTIAL = 128 * MIB
READS = 300
DISK_ADDRESS = 1


def random_read_latency(disk, span):
    """Mean seconds per 4 KiB O_DIRECT read at random aligned places within span bytes."""
    fd = os.open(disk, os.O_RDONLY | os.O_DIRECT)
    buffer = mmap.mmap(-1, 4096)
    places = random.Random(7)
    try:
        os.preadv(fd, [buffer], 0)
        started = time.perf_counter()
        for _ in range(READS):
            os.preadv(fd, [buffer], places.randrange(span // 4096) * 4096)
        return (time.perf_counter() - started) / READS
    finally:
        os.close(fd)


def measure(disk):
    count = SEQUENTIAL // MIB
    read = dd([f"if={disk}", "of=/dev/null", "bs=1M", f"count={count}", "iflag=direct"], timeout=900)
    write = dd(["if=/dev/zero", f"of={disk}", "bs=1M", f"count={count}", "oflag=direct"], timeout=900)
    latency = random_read_latency(disk, SEQUENTIAL)
    return {"read": read / MIB, "write": write / MIB, "latency": latency * 1000}


def start_ours():
    """(client, server process, disk) with the RAM disk attached through our client, or a
    reason why it cannot be."""
    server = subprocess.Popen([os.path.join(BUILD, "bench", "usb_disk_server"), "--size-mib", "160",
                               "--address", str(DISK_ADDRESS)], stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[1])
    client = Client([f"127.0.0.1:{port}"], ping_interval=3, ping_timeout=10)
    answer = client.use(f"ramdisk.{DISK_ADDRESS}")
    if answer != "OK":
        client.stop()
        server.terminate()
        server.wait(10)
        return None, None, None, f"USE answered {answer!r}" + (" (not served by this build)" if
                                                                answer.startswith(UNSERVED) else "")
    disk = disk_of(client.attached("1209", "0001"))
    return client, server, disk, None


def server_ceiling():
    """The RAM disk server's own ceiling in this guest: MB/s of 128 KiB reads and microseconds
    per 4 KiB read, from a direct client over loopback."""
    result = run([os.path.join(BUILD, "bench", "bench_ram_disk_server"), "--benchmark_format=json",
                  "--benchmark_filter=SequentialRead/131072|RandomRead4KiB", "--benchmark_min_time=2"],
                 timeout=300)
    figures = {}
    for entry in json.loads(result.stdout)["benchmarks"]:
        if entry["name"].startswith("SequentialRead"):
            figures["read"] = entry["bytes_per_second"] / MIB
        else:
            figures["latency"] = entry["real_time"] / 1000.0
    return figures


def spread(values):
    return min(values), statistics.median(values), max(values)


def main():
    kernel = KernelUsbip()
    kernel_disk = kernel.start()
    ours, server, our_disk, reason = start_ours()
    results = {"b": [], "a": []}
    try:
        for repetition in range(REPETITIONS):
            results["b"].append(measure(kernel_disk))
            print(f"repetition {repetition + 1} (b) kernel USB/IP: {results['b'][-1]}", flush=True)
            if our_disk:
                results["a"].append(measure(our_disk))
                print(f"repetition {repetition + 1} (a) our client: {results['a'][-1]}", flush=True)
    finally:
        kernel.stop()
        if ours:
            ours.control(f"STOP USING,ramdisk.{DISK_ADDRESS}")
            ours.stop()
            server.terminate()
            server.wait(10)
    ceiling = server_ceiling()

    rows = [("read MiB/s", "read"), ("write MiB/s", "write"), ("4 KiB random read ms", "latency")]
    print("\n| measure | path | min | median | max |")
    print("|---|---|---|---|---|")
    for title, key in rows:
        for path, name in (("a", "(a) our client, RAM disk server"), ("b", "(b) kernel USB/IP, qemu disk")):
            if results[path]:
                low, mid, high = spread([r[key] for r in results[path]])
                print(f"| {title} | {name} | {low:.2f} | {mid:.2f} | {high:.2f} |")
    if results["a"]:
        for title, key, goal in (("read", "read", "≥ 1.5"), ("write", "write", ""), ("4 KiB latency", "latency", "≤ 0.7")):
            ratio = statistics.median(r[key] for r in results["a"]) / statistics.median(r[key] for r in results["b"])
            print(f"ratio (a)/(b) {title}: {ratio:.2f}" + (f" (goal {goal})" if goal else ""))
    else:
        print(f"(a) not measured: {reason}")
    print(f"RAM disk server ceiling in this guest (direct client, loopback): {ceiling['read']:.1f} MiB/s "
          f"for 128 KiB reads, {ceiling['latency']:.3f} ms per 4 KiB read")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as error:
        print(f"real_kernel_bench: {error}", flush=True)
        sys.exit(1)
