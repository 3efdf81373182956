"""The guest itself: Debian's kernel with vhci_hcd, and the kernel's own USB/IP path that the
speed of our client is measured against."""

import os

from kernel_usb import KernelUsbip, busy_vhci_ports, find_usb_device, QEMU_DISK_IDS, run, vhci_ports


def test_vhci_hcd_offers_fifteen_free_ports_per_hub():
    # The first controller's status file; Debian's kernel has more controllers (status.1 ...).
    ports = vhci_ports()[:30]
    assert [p[1] for p in ports] == list(range(30))
    assert [p[0] for p in ports] == ["hs"] * 15 + ["ss"] * 15
    assert len(vhci_ports()) % 30 == 0
    assert not busy_vhci_ports()


def test_the_kernels_own_usbip_path_carries_a_disk_and_frees_its_port():
    assert find_usb_device(*QEMU_DISK_IDS, under="pci"), "no qemu usb-storage disk in this guest"
    path = KernelUsbip()
    disk = path.start()
    try:
        pattern = os.urandom(64 * 1024)
        with open("/tmp/pattern", "wb") as out:
            out.write(pattern)
        run(["dd", "if=/tmp/pattern", f"of={disk}", "bs=64k", "count=1", "oflag=direct"])
        run(["dd", f"if={disk}", "of=/tmp/back", "bs=64k", "count=1", "iflag=direct"])
        with open("/tmp/back", "rb") as back:
            assert back.read() == pattern
    finally:
        path.stop()
    assert not busy_vhci_ports()
