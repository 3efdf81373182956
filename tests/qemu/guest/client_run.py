"""The real client inside the guest, started and driven the way a user or a script does: a
configuration file with the manual server list, the foreground program, and requests on its
control socket. Not with `vedizuda -t COMMAND`: its budgets are the product's (4 s for the
answer), and a guest under software emulation can run past them; the process tests test -t."""

import os
import signal
import subprocess
import sys
import time

from kernel_usb import Failure, find_usb_device, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "process"))
from ipc_client import SOCKET, socket_request_at  # noqa: E402

VEDIZUDA = os.environ.get("VEDIZUDA", "/usr/local/bin/vedizuda")
LOG = "/tmp/client.log"
UNSERVED = "ERROR: Unknown IPC request"
CONFIG = "/tmp/client.ini"


class Client:
    def __init__(self, hubs, ping_interval=1, ping_timeout=5):
        with open(CONFIG, "w") as config:
            config.write(f"[Settings]\nManualHubs={','.join(hubs)}\n"
                         f"[Transport]\nPingInterval={ping_interval}\nPingTimeout={ping_timeout}\n")
        if os.path.exists(LOG):
            os.unlink(LOG)
        self.proc = subprocess.Popen([VEDIZUDA, "-c", CONFIG, "-l", LOG], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for("client control channels", lambda: "IPC available at" in self.log() or self.proc.poll() is not None,
                 30)
        if self.proc.poll() is not None:
            raise Failure(f"the client ended at start-up ({self.proc.returncode}):\n{self.log()}")

    def log(self):
        try:
            with open(LOG, errors="replace") as text:
                return text.read()
        except OSError:
            return ""

    def control(self, request, timeout=60):
        """The answer to one request on the control socket."""
        try:
            return socket_request_at(SOCKET, request, timeout=timeout).decode(errors="replace")
        except OSError as error:
            raise Failure(f"{request!r} got no answer: {error}") from error

    def use(self, address, timeout=30):
        """USE until the device is in use. Until the server's hello and announcement have
        reached the client its host name names no server ("ERROR: Invalid address") or the
        device is unknown ("FAILED"); under emulation that takes seconds."""
        deadline = time.monotonic() + timeout
        while True:
            answer = self.control(f"USE,{address}")
            if answer == "OK" or answer.startswith(UNSERVED) or time.monotonic() > deadline:
                return answer
            time.sleep(0.5)

    def keep_log(self, name):
        """A copy of the client's log in the working directory (the guest's work folder, which
        the host keeps), for a reader of a failed run."""
        with open(name, "w") as out:
            out.write(self.log())

    def attached(self, vendor, product, timeout=60):
        """The sysfs path of the device once the kernel has enumerated it through vhci_hcd."""
        found = wait_for(f"device {vendor}:{product} on vhci_hcd",
                         lambda: find_usb_device(vendor, product, under="vhci_hcd"), timeout)
        return found[1]

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        return self.proc.returncode

    def kill(self):
        self.proc.kill()
        self.proc.wait(10)
