"""A pids control group around one process, so that a test can refuse it new threads.

    limit = ThreadLimit(pid)  # the process, all its threads, moves into a group of its own
    limit.hold(slack=0)       # once its threads have settled, at most slack tasks more
    limit.lift()              # as many as the system gives
    limit.close()             # the process back in its own group, the group removed

Use close() in a finally (it does nothing the second time); a process that has ended is fine.
The constructor skips the test, with the reason, where no hierarchy offers the pids controller
or the one that does cannot be used (a read-only cgroup file system, a cgroup2 root with
processes of its own).

Either hierarchy serves:
- version 1, where the pids controller is mounted on a hierarchy of its own
  (/sys/fs/cgroup/pids on hybrid systems);
- the unified one (cgroup2, /sys/fs/cgroup on Debian 12), where its root lists "pids" in
  cgroup.controllers. A child uses a controller only when its parent enables it in
  cgroup.subtree_control, and a group that enables one may hold no processes itself: only the
  root is spared that rule, so the group is made right under the root, and "+pids" is written
  there when no one has yet (and taken back by the last close).

Threads count as tasks in both. The group is named portvane-test-<pytest pid>-<pid>.

A limit counted from a moment's number of threads holds back what that moment had: a thread
about to end leaves a slot more than planned, one just begun takes a slot meant for another.
So hold() waits until the process has had the same threads for QUIET seconds (longer than
its passing threads live: the client's delayed rescan at start-up lives 1 s), sets the limit
from them, and starts over if they changed meanwhile.
"""

import contextlib
import fcntl
import os
import time

import pytest

from patience import PATIENCE

PREFIX = "portvane-test-"
# How long a process's threads must stay the same before a limit is counted from them.
QUIET = 2.0


def _mounts():
    """(file system type, mount point, root inside the hierarchy, super options) of every
    mount this process sees."""
    with open("/proc/self/mountinfo") as table:
        for line in table:
            mine, _, theirs = line.partition(" - ")
            fields, fstype = mine.split(), theirs.split()
            if len(fields) >= 5 and len(fstype) >= 3:
                yield fstype[0], fields[4], fields[3], fstype[2].split(",")


def _read(path):
    with open(path) as f:
        return f.read()


def pids_hierarchy():
    """(version, mount point, root inside the hierarchy) of a hierarchy with the pids
    controller, or (None, reason, None)."""
    unified = []
    for fstype, point, root, options in _mounts():
        if fstype == "cgroup" and "pids" in options:
            return 1, point, root
        if fstype == "cgroup2":
            unified.append((point, root))
    for point, root in unified:
        try:
            if "pids" in _read(os.path.join(point, "cgroup.controllers")).split():
                return 2, point, root
        except OSError:
            pass
    if unified:
        return None, "no pids controller in the cgroup2 hierarchy at " + ", ".join(p for p, _ in unified), None
    return None, "no cgroup hierarchy mounted with the pids controller", None


@contextlib.contextmanager
def _locked(root):
    """The hierarchy's root held against other test runs that enable the controller there or
    take it back."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


class ThreadLimit:
    def __init__(self, pid):
        self.pid = pid
        self.path = None
        self.enabled = False
        self.version, self.mount, root = pids_hierarchy()
        if self.version is None:
            pytest.skip(self.mount)
        self.home = self._group_of(pid, root)
        path = os.path.join(self.mount, f"{PREFIX}{os.getpid()}-{pid}")
        with _locked(self.mount):
            try:
                step = f"enabling pids in {self.mount}/cgroup.subtree_control"
                if self.version == 2 and "pids" not in self._subtree_control():
                    self._write(self.mount, "cgroup.subtree_control", "+pids")
                    self.enabled = True
                step = f"making {path}"
                os.mkdir(path)
                self.path = path
                # Refused where the root is a container's with processes of its own: the rule
                # spares only the real root.
                step = f"moving {pid} into {path}"
                self._write(path, "cgroup.procs", pid)
            except OSError as error:
                self._undo()
                pytest.skip(f"pids control group (cgroup version {self.version}) not usable: {step}: {error}")

    def hold(self, slack=0, quiet=QUIET):
        """Once the process's threads have settled, at most slack tasks more than it has then."""
        deadline = time.monotonic() + PATIENCE
        while True:
            settled = self.settled_threads(quiet, deadline)
            self._write(self.path, "pids.max", len(settled) + slack)
            if self._threads() == settled and int(_read(os.path.join(self.path, "pids.current"))) == len(settled):
                return
            self.lift()

    def settled_threads(self, quiet=QUIET, deadline=None):
        """The ids of the process's threads once they have stayed the same for quiet seconds."""
        deadline = deadline or time.monotonic() + PATIENCE
        seen, since = None, None
        while True:
            now, threads = time.monotonic(), self._threads()
            if threads != seen:
                seen, since = threads, now
            elif now - since >= quiet:
                return seen
            if now > deadline:
                raise AssertionError(f"the threads of {self.pid} did not settle within {PATIENCE}s")
            time.sleep(0.05)

    def _threads(self):
        return frozenset(os.listdir(f"/proc/{self.pid}/task"))

    def lift(self):
        self._write(self.path, "pids.max", "max")

    def close(self):
        with _locked(self.mount):
            self._undo()

    def _undo(self):
        if self.path is not None:
            try:
                self._write(self.home, "cgroup.procs", self.pid)
            except OSError:
                pass  # the process has ended
            os.rmdir(self.path)
            self.path = None
        # Another test run's group still counts on the controller.
        if self.enabled and not any(name.startswith(PREFIX) for name in os.listdir(self.mount)):
            self._write(self.mount, "cgroup.subtree_control", "-pids")
        self.enabled = False

    def _group_of(self, pid, root):
        """The folder of the group that pid is in now, in this hierarchy (its mount point
        where the group lies outside what the mount shows)."""
        for line in _read(f"/proc/{pid}/cgroup").splitlines():
            number, controllers, group = line.split(":", 2)
            if (self.version == 2 and number == "0") or (self.version == 1 and "pids" in controllers.split(",")):
                inside = os.path.relpath(group, root)
                if not inside.startswith(".."):
                    return os.path.normpath(os.path.join(self.mount, inside))
        return self.mount

    def _subtree_control(self):
        return _read(os.path.join(self.mount, "cgroup.subtree_control")).split()

    @staticmethod
    def _write(folder, name, value):
        with open(os.path.join(folder, name), "w") as f:
            f.write(f"{value}\n")
