"""The real-kernel suite and benchmark: one guest boot each (see qemu_guest.py).

    real_kernel.py test  [--build DIR]   the scenarios of tests/qemu/guest, as pytest inside
                                         the guest; exits with pytest's status, where a skip
                                         counts as a failure (tests/qemu/guest/conftest.py),
                                         or 124/125 when the guest hung or could not start
    real_kernel.py bench [--build DIR]   the speed of a USB disk through our client and through
                                         the kernel's own USB/IP path (bench/real_kernel_bench.py)

The guest has qemu's own USB disk on a USB-2-only xhci controller (the kernel's USB/IP path
needs a real USB device to export) beside vhci_hcd. DIR is the build folder whose vedizuda and
helpers the guest runs (default: build/ of this checkout); the work folders live under it.
"""

import argparse
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import qemu_guest  # noqa: E402


def qemu_disk_arguments(image):
    return ["-device", "qemu-xhci,id=xhci,p3=0",
            "-drive", f"if=none,id=stick,file={image},format=raw,cache=unsafe",
            "-device", "usb-storage,bus=xhci.0,drive=stick"]


def make_image(path, size):
    with open(path, "wb") as image:
        image.truncate(size)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=("test", "bench"))
    parser.add_argument("--build", default=os.environ.get("PORTVANE_BUILD", os.path.join(SOURCE, "build")))
    parser.add_argument("--timeout", type=float, default=None, help="seconds for the whole guest run")
    parser.add_argument("--smp", type=int, default=2)
    parser.add_argument("args", nargs="*", help="more arguments for the guest's pytest or benchmark")
    args = parser.parse_args(argv)
    build = os.path.abspath(args.build)
    work = os.path.join(build, "qemu-" + args.mode)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    env = {"VEDIZUDA": os.path.join(build, "vedizuda"), "PORTVANE_SOURCE": SOURCE, "PORTVANE_BUILD": build}
    if args.mode == "test":
        image = os.path.join(work, "qemu-disk.img")
        make_image(image, 16 * 1024 * 1024)
        command = ["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rs", "--color=no",
                   os.path.join(HERE, "guest")] + args.args
        timeout = args.timeout or 1200
    else:
        image = os.path.join(work, "qemu-disk.img")
        make_image(image, 160 * 1024 * 1024)
        command = ["/usr/bin/python3", os.path.join(SOURCE, "bench", "real_kernel_bench.py")] + args.args
        timeout = args.timeout or 2400
    try:
        status, _console = qemu_guest.run_guest(command, work, smp=args.smp, timeout=timeout,
                                                extra_qemu_args=qemu_disk_arguments(image), env=env)
    except qemu_guest.GuestError as error:
        qemu_guest.log(str(error))
        return qemu_guest.STATUS_NOT_STARTED
    if status == 0:
        os.unlink(image)
    else:
        for name in sorted(os.listdir(work)):
            if name.startswith("scenario-") and name.endswith(".log"):
                with open(os.path.join(work, name), errors="replace") as text:
                    lines = text.readlines()
                sys.stdout.write(f"--- last lines of {name} (the guest's, kept in {work})\n" + "".join(lines[-40:]))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
