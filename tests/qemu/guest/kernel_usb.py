"""What a test inside the guest needs of the kernel's USB side: the vhci_hcd ports, the USB
devices and their disks as sysfs shows them, bounded waits and commands, and the kernel's own
USB/IP tools (the yardstick for speed)."""

import glob
import os
import re
import subprocess
import time

VHCI = "/sys/devices/platform/vhci_hcd.0"
QEMU_DISK_IDS = ("46f4", "0001")  # qemu's emulated usb-storage device


class Failure(Exception):
    pass


def run(argv, timeout=30, check=True, **kwargs):
    """A command with a time limit; a command that blocks fails with a message."""
    try:
        result = subprocess.run(argv, timeout=timeout, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, **kwargs)
    except subprocess.TimeoutExpired as error:
        raise Failure(f"{' '.join(argv)} did not end within {timeout} s") from error
    if check and result.returncode != 0:
        raise Failure(f"{' '.join(argv)} failed ({result.returncode}): {result.stderr.strip()}")
    return result


def wait_for(what, condition, timeout=30, interval=0.1):
    """condition()'s first true value, polled until timeout; Failure names what was awaited."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"no {what} within {timeout} s")
        time.sleep(interval)


def read(path, default=""):
    try:
        with open(path) as text:
            return text.read().strip()
    except OSError:
        return default


def vhci_ports():
    """[(hub, port, state, speed)] of every vhci_hcd port, from every status file."""
    ports = []
    for status in sorted(glob.glob(VHCI + "/status*")):
        for line in read(status).splitlines()[1:]:
            words = line.split()
            if len(words) >= 4:
                ports.append((words[0], int(words[1]), int(words[2]), int(words[3])))
    return ports


def busy_vhci_ports():
    return [p for p in vhci_ports() if p[2] != 4]


def usb_devices():
    """{bus id: sysfs path} of every USB device (not interfaces, not root hubs)."""
    found = {}
    for path in glob.glob("/sys/bus/usb/devices/*"):
        name = os.path.basename(path)
        if ":" in name or name.startswith("usb"):
            continue
        found[name] = os.path.realpath(path)
    return found


def device_ids(path):
    return read(os.path.join(path, "idVendor")), read(os.path.join(path, "idProduct"))


def find_usb_device(vendor, product, under=""):
    """(bus id, sysfs path) of the device with these ids whose path contains under."""
    for busid, path in usb_devices().items():
        if device_ids(path) == (vendor, product) and under in path:
            return busid, path
    return None


def disks_of(device_path):
    """/dev names of the SCSI disks that sit on a USB device."""
    names = []
    for block in glob.glob("/sys/block/sd*"):
        if os.path.realpath(block).startswith(device_path + "/"):
            names.append("/dev/" + os.path.basename(block))
    return sorted(names)


def disk_of(device_path, timeout=60):
    """The one disk of a USB device once the kernel has made it and its device node."""
    def ready():
        disks = disks_of(device_path)
        if len(disks) == 1 and os.path.exists(disks[0]) and read(f"/sys/block/{disks[0][5:]}/size", "0") != "0":
            return disks[0]
        return None
    return wait_for(f"disk on {device_path}", ready, timeout)


def dd(argv, timeout=300):
    """Runs dd and returns the bytes per second it reports."""
    result = run(["dd"] + argv, timeout=timeout)
    match = re.search(r"(\d+) bytes .* copied, ([\d.]+) s", result.stderr)
    if not match:
        raise Failure(f"dd printed no rate: {result.stderr.strip()}")
    return int(match.group(1)) / float(match.group(2))


# --- the kernel's own USB/IP path ---------------------------------------------------------

class KernelUsbip:
    """qemu's disk bound to usbip-host, exported by usbipd and imported over 127.0.0.1 by
    usbip attach: a USB disk served entirely by the kernel's own USB/IP code."""

    def __init__(self):
        found = wait_for("qemu usb-storage disk", lambda: find_usb_device(*QEMU_DISK_IDS, under="pci"), 60)
        self.busid, self.local_path = found
        self.daemon = None
        self.port = None

    def start(self):
        run(["usbip", "bind", "-b", self.busid])
        self.daemon = subprocess.Popen(["usbipd"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # usbipd listens once it has read the exportable devices.
        wait_for("usbipd listening", lambda: run(["usbip", "list", "-r", "127.0.0.1"], check=False,
                                                 timeout=15).returncode == 0, 30, 0.3)
        before = {p[1] for p in busy_vhci_ports()}
        run(["usbip", "attach", "-r", "127.0.0.1", "-b", self.busid], timeout=60)
        imported = wait_for("imported disk", lambda: find_usb_device(*QEMU_DISK_IDS, under="vhci_hcd"), 60)
        self.path = imported[1]
        self.disk = disk_of(self.path)
        self.port = next(p[1] for p in busy_vhci_ports() if p[1] not in before)
        return self.disk

    def stop(self):
        if self.port is not None:
            run(["usbip", "detach", "-p", str(self.port)], check=False, timeout=60)
            wait_for(f"vhci port {self.port} free", lambda: self.port not in {p[1] for p in busy_vhci_ports()}, 30)
            self.port = None
        if self.daemon is not None:
            self.daemon.terminate()
            self.daemon.wait(10)
            self.daemon = None
        run(["usbip", "unbind", "-b", self.busid], check=False, timeout=30)
