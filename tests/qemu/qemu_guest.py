"""Runs a command inside Debian 12's own kernel under qemu, with the host's root shared.

These machines have no vhci_hcd (and no /dev/kvm), so the real kernel runs in software
emulation. The kernel package is downloaded with apt-get and unpacked, never installed; its
modules are loaded by a busybox initramfs, which shares the host's / read-only over 9p, the
run's work folder read-write at the same path, and runs the command in a chroot of the host's
root: the client, its tests and Python run in the guest exactly as built on the host.

Every step has a time limit: a guest that hangs is killed and reported, never waited for.

From the command line::

    qemu_guest.py [--smp N] [--memory MiB] [--timeout S] [--work DIR] [--qemu-arg ARG]...
                  -- COMMAND [ARG...]

runs COMMAND in the guest (working directory: the work folder) and exits with its status,
or 124 when the guest did not finish in time, or 125 when the guest could not be started.
"""

import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
DEFAULT_CACHE = os.environ.get("PORTVANE_QEMU_CACHE", "/var/cache/portvane/qemu")

# What the guests need, in load order; dependencies are added in front of each by modinfo.
# The two crypto providers are soft dependencies (aliases) that nothing would load for us:
# the guest has no modprobe.
GUEST_MODULES = [
    ("virtio_pci", ""),
    ("9pnet_virtio", ""),
    ("9p", ""),
    ("vhci-hcd", ""),
    ("usbip-host", ""),
    # No settle time before a new disk is used: the scenarios wait for the disk themselves.
    ("usb-storage", "delay_use=0"),
    ("crct10dif_generic", ""),
    ("crc64_rocksoft_generic", ""),
    ("sd_mod", ""),
    ("xhci-pci", ""),
]

STATUS_TIMEOUT = 124
STATUS_NOT_STARTED = 125


class GuestError(Exception):
    """The guest could not be prepared or started."""


def log(text):
    sys.stderr.write(f"qemu_guest: {text}\n")
    sys.stderr.flush()


def run_bounded(argv, timeout, what, **kwargs):
    """Runs a preparation step with a time limit; raises GuestError with its output when it
    fails or takes too long."""
    try:
        result = subprocess.run(argv, timeout=timeout, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                **kwargs)
    except subprocess.TimeoutExpired as error:
        raise GuestError(f"{what}: no result within {timeout} s") from error
    except OSError as error:
        raise GuestError(f"{what}: {error}") from error
    if result.returncode != 0:
        raise GuestError(f"{what} failed with status {result.returncode}: "
                         f"{result.stdout.decode(errors='replace').strip()[-2000:]}")
    return result.stdout.decode(errors="replace")


# --- the kernel -------------------------------------------------------------------------

def kernel_package():
    """The versioned image package that linux-image-amd64 depends on, as apt knows it now."""
    text = run_bounded(["apt-cache", "depends", "linux-image-amd64"], 60, "apt-cache depends linux-image-amd64")
    for line in text.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == "Depends:" and words[1].startswith("linux-image-"):
            return words[1]
    raise GuestError("apt-cache names no kernel image package for linux-image-amd64 (run apt-get update)")


def module_index(modules_root):
    """Module name (dashes as underscores) -> path of its .ko file."""
    index = {}
    for directory, _subdirs, files in os.walk(modules_root):
        for name in files:
            if name.endswith(".ko"):
                index[name[:-3].replace("-", "_")] = os.path.join(directory, name)
    return index


def module_order(index, wanted):
    """(module name, options) in an order that loads every dependency first (modinfo's
    depends field, followed recursively)."""
    ordered = []
    seen = set()

    def visit(name, options, trail):
        key = name.replace("-", "_")
        if key in seen:
            return
        if key not in index:
            raise GuestError(f"the kernel package has no module {name}")
        if key in trail:
            raise GuestError(f"module dependency loop through {name}")
        depends = run_bounded(["/sbin/modinfo", "-F", "depends", index[key]], 30, f"modinfo {name}").strip()
        for dependency in filter(None, depends.split(",")):
            visit(dependency, "", trail | {key})
        seen.add(key)
        ordered.append((key, options))

    for name, options in wanted:
        visit(name, options, frozenset())
    return ordered


def prepare_kernel(cache=DEFAULT_CACHE, modules=GUEST_MODULES):
    """The kernel image and the modules the guests load, downloaded once into the cache and
    reused by every later run. Returns (vmlinuz path, module folder); the folder holds the
    .ko files and 'order', one 'name options' line per module."""
    package = kernel_package()
    target = os.path.join(cache, package)
    vmlinuz = os.path.join(target, "vmlinuz")
    if os.path.exists(os.path.join(target, "complete")):
        return vmlinuz, os.path.join(target, "modules")
    os.makedirs(cache, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=cache, prefix="download-") as scratch:
        log(f"downloading {package} (once; kept in {cache})")
        try:
            run_bounded(["apt-get", "download", package], 900, f"apt-get download {package}", cwd=scratch)
        except GuestError:
            # A package list older than the mirror names a file that is gone.
            run_bounded(["apt-get", "update", "-qq"], 900, "apt-get update")
            run_bounded(["apt-get", "download", package], 900, f"apt-get download {package}", cwd=scratch)
        debs = [name for name in os.listdir(scratch) if name.endswith(".deb")]
        if len(debs) != 1:
            raise GuestError(f"apt-get download {package} left {debs}")
        unpacked = os.path.join(scratch, "root")
        run_bounded(["dpkg-deb", "-x", os.path.join(scratch, debs[0]), unpacked], 600, "dpkg-deb -x")
        images = [name for name in os.listdir(os.path.join(unpacked, "boot")) if name.startswith("vmlinuz-")]
        if len(images) != 1:
            raise GuestError(f"{package} carries {len(images)} kernel images")
        index = module_index(os.path.join(unpacked, "lib", "modules"))
        order = module_order(index, modules)
        staged = os.path.join(scratch, "staged")
        os.makedirs(os.path.join(staged, "modules"))
        shutil.copy(os.path.join(unpacked, "boot", images[0]), os.path.join(staged, "vmlinuz"))
        with open(os.path.join(staged, "modules", "order"), "w") as out:
            for name, options in order:
                shutil.copy(index[name], os.path.join(staged, "modules", name + ".ko"))
                out.write(f"{name} {options}\n".rstrip() + "\n")
        open(os.path.join(staged, "complete"), "w").close()
        if os.path.exists(target):
            shutil.rmtree(target)
        os.rename(staged, target)
    return vmlinuz, os.path.join(target, "modules")


def build_initramfs(module_dir, output):
    """A newc cpio archive: busybox, the init script and the modules."""
    busybox = shutil.which("busybox") or "/bin/busybox"
    with tempfile.TemporaryDirectory() as tree:
        for sub in ("bin", "dev", "proc", "sys", "host", "modules"):
            os.makedirs(os.path.join(tree, sub))
        shutil.copy(busybox, os.path.join(tree, "bin", "busybox"))
        os.symlink("busybox", os.path.join(tree, "bin", "sh"))
        shutil.copy(os.path.join(HERE, "guest_init.sh"), os.path.join(tree, "init"))
        os.chmod(os.path.join(tree, "init"), 0o755)
        for name in os.listdir(module_dir):
            shutil.copy(os.path.join(module_dir, name), os.path.join(tree, "modules", name))
        names = sorted(os.path.relpath(os.path.join(d, n), tree)
                       for d, subdirs, files in os.walk(tree) for n in subdirs + files)
        with open(output, "wb") as out:
            try:
                subprocess.run(["cpio", "--quiet", "-o", "-H", "newc"], cwd=tree, input="\n".join(names).encode(),
                               stdout=out, check=True, timeout=120)
            except (subprocess.SubprocessError, OSError) as error:
                raise GuestError(f"cpio: {error}") from error


# --- one guest --------------------------------------------------------------------------

PASSED_ENVIRONMENT = ("VEDIZUDA", "PORTVANE_SOURCE", "PORTVANE_BUILD", "PORTVANE_GUEST_ARGS")


def write_guest_command(work, command, env):
    lines = ["cd " + shlex.quote(work),
             "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp "
             "PYTHONDONTWRITEBYTECODE=1 LANG=C.UTF-8 PORTVANE_GUEST=1"]
    for name, value in env.items():
        lines.append(f"export {name}={shlex.quote(value)}")
    lines.append(" ".join(shlex.quote(word) for word in command))
    with open(os.path.join(work, "guest-command"), "w") as out:
        out.write("\n".join(lines) + "\n")


def covered_folders(paths):
    """The existing folders among paths (files: their folders) that lie under /tmp or /run,
    which the guest covers with folders of its own: a checkout or build there stays visible."""
    kept = set()
    for path in paths:
        if not isinstance(path, str) or not path.startswith(("/tmp/", "/run/")):
            continue
        folder = path if os.path.isdir(path) else os.path.dirname(path)
        if os.path.isdir(folder) and "," not in folder and " " not in folder:
            kept.add(os.path.realpath(folder))
    # A folder inside another kept one is kept with it.
    return sorted(f for f in kept if not any(f != o and f.startswith(o + "/") for o in kept))


def qemu_command(vmlinuz, initramfs, work, smp, memory, extra, keep=()):
    keep_argument = f" portvane.keep={','.join(keep)}" if keep else ""
    return ["qemu-system-x86_64", "-machine", "q35,accel=tcg", "-cpu", "max", "-smp", str(smp),
            "-m", str(memory), "-nodefaults", "-no-user-config", "-display", "none", "-monitor", "none",
            "-serial", "stdio", "-no-reboot",
            "-kernel", vmlinuz, "-initrd", initramfs,
            "-append", f"console=ttyS0 loglevel=4 panic=-1 portvane.work={work}{keep_argument}",
            "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
            "-virtfs", f"local,path={work},mount_tag=work,security_model=none,multidevs=remap"] + list(extra)


def run_guest(command, work, smp=2, memory=2048, timeout=900, extra_qemu_args=(), env=None, echo=True,
              cache=DEFAULT_CACHE):
    """Boots a guest that runs command (a list) in the work folder and returns (status,
    console text). The status is the command's, STATUS_TIMEOUT when the guest did not end in
    time (it is killed), or STATUS_NOT_STARTED when it ended without running the command."""
    work = os.path.abspath(work)
    for hidden in ("/proc", "/sys", "/dev"):
        if work == hidden or work.startswith(hidden + "/"):
            raise GuestError(f"the work folder {work} lies under {hidden}, which the guest covers")
    os.makedirs(work, exist_ok=True)
    vmlinuz, module_dir = prepare_kernel(cache)
    initramfs = os.path.join(work, "initramfs.cpio")
    build_initramfs(module_dir, initramfs)
    status_file = os.path.join(work, "exit-code")
    if os.path.exists(status_file):
        os.unlink(status_file)
    passed = {name: os.environ[name] for name in PASSED_ENVIRONMENT if name in os.environ}
    passed.update(env or {})
    write_guest_command(work, command, passed)
    argv = qemu_command(vmlinuz, initramfs, work, smp, memory, extra_qemu_args,
                        covered_folders([SOURCE] + list(passed.values()) + list(command)))
    console_path = os.path.join(work, "console.log")
    started = time.monotonic()
    with open(console_path, "wb") as console:
        try:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
        except OSError as error:
            raise GuestError(f"qemu-system-x86_64: {error}") from error
        timed_out = False
        deadline = started + timeout
        os.set_blocking(proc.stdout.fileno(), False)
        import selectors
        selector = selectors.DefaultSelector()
        selector.register(proc.stdout, selectors.EVENT_READ)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                timed_out = True
                proc.kill()
                break
            if not selector.select(min(left, 1.0)):
                if proc.poll() is not None:
                    break
                continue
            chunk = proc.stdout.read()
            if not chunk:
                if proc.poll() is not None:
                    break
                continue
            console.write(chunk)
            console.flush()
            if echo:
                sys.stdout.buffer.write(chunk)
                sys.stdout.flush()
        proc.wait()
        selector.close()
    elapsed = time.monotonic() - started
    with open(console_path, "rb") as text:
        console_text = text.read().decode(errors="replace")
    if timed_out:
        log(f"the guest did not finish within {timeout} s and was killed; console in {console_path}")
        return STATUS_TIMEOUT, console_text
    try:
        with open(status_file) as text:
            status = int(text.read().strip())
    except (OSError, ValueError):
        log(f"the guest ended (qemu status {proc.returncode}) without running the command; console in "
            f"{console_path}")
        return STATUS_NOT_STARTED, console_text
    log(f"guest command ended with status {status} after {elapsed:.1f} s")
    return status, console_text


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smp", type=int, default=2)
    parser.add_argument("--memory", type=int, default=2048, help="MiB")
    parser.add_argument("--timeout", type=float, default=900)
    parser.add_argument("--work", help="work folder (default: a new folder under the cache)")
    parser.add_argument("--cache", default=DEFAULT_CACHE)
    parser.add_argument("--qemu-arg", action="append", default=[], help="one more qemu argument")
    parser.add_argument("--quiet", action="store_true", help="do not echo the guest console")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    work = args.work
    made = False
    if not work:
        os.makedirs(args.cache, exist_ok=True)
        work = tempfile.mkdtemp(dir=args.cache, prefix="work-")
        made = True
    try:
        status, _console = run_guest(command, work, smp=args.smp, memory=args.memory, timeout=args.timeout,
                                     extra_qemu_args=args.qemu_arg, echo=not args.quiet, cache=args.cache)
    except GuestError as error:
        log(str(error))
        return STATUS_NOT_STARTED
    if made and status == 0:
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
