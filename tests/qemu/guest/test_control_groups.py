"""Debian 12's unified control group hierarchy (cgroup2 at /sys/fs/cgroup, as the guest's init
mounts it): the thread limit of the process tests works there too, though the machines that
run them have the pids controller on the version 1 hierarchy."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "process"))

from thread_limit import ThreadLimit, pids_hierarchy  # noqa: E402

# Starts a thread for every line it reads and says whether the system made it.
THREADS_ON_REQUEST = """
import sys, threading
for _ in sys.stdin:
    try:
        thread = threading.Thread(target=lambda: None)
        thread.start()
        thread.join()
        print("made", flush=True)
    except RuntimeError:
        print("refused", flush=True)
"""


def read(path):
    with open(path) as f:
        return f.read()


def test_a_thread_limit_on_the_unified_hierarchy_refuses_threads_then_gives_them_back_and_cleans_up():
    assert pids_hierarchy()[:2] == (2, "/sys/fs/cgroup")
    enabled = read("/sys/fs/cgroup/cgroup.subtree_control")
    child = subprocess.Popen([sys.executable, "-c", THREADS_ON_REQUEST], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)

    def new_thread():
        child.stdin.write("\n")
        child.stdin.flush()
        return child.stdout.readline().strip()

    try:
        home = read(f"/proc/{child.pid}/cgroup")
        limit = ThreadLimit(child.pid)
        group = limit.path
        try:
            assert read(f"/proc/{child.pid}/cgroup") == f"0::/{os.path.basename(group)}\n"
            limit.hold()
            assert new_thread() == "refused"
            limit.lift()
            assert new_thread() == "made"
        finally:
            limit.close()
        assert read(f"/proc/{child.pid}/cgroup") == home
    finally:
        child.stdin.close()
        child.wait(30)
    assert not os.path.exists(group)
    assert read("/sys/fs/cgroup/cgroup.subtree_control") == enabled
