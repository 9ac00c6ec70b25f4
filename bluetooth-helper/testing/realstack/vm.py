#!/usr/bin/python3
"""Runs the real-stack scenarios in a QEMU virtual machine.

The machine boots the kernel of the Debian release it runs on (fetched by
fetch-kernel into build/realstack/kernel) straight from an uncompressed
vmlinux through QEMU's PVH entry, with a small initramfs of our own: busybox,
the `init` beside this file, and the kernel modules it needs. It sees the
host's root read-only over 9p, so bluetoothd, dbus-daemon, btvirt, python3 and
the VeskBluetooth under test are the host's own files, and writes its results
into a second, writable 9p share. The guest's /run, /tmp and /var are its own,
so the repository and the helper's folder come in as shares of their own,
mounted where the host has them: a clone under /tmp works as well as one
anywhere else. Inside, guest.py runs pytest on the scenarios.

    vm.py [--results DIR] [--accel auto|kvm|tcg] [--limit S] [PYTEST-ARGUMENT...]

for example `vm.py -k enrollment` or `vm.py -x -v`. VESK_BLUETOOTH names the
helper binary (default: build/release/bluetooth-helper/VeskBluetooth).

Exit status: pytest's inside the machine; 77 when this machine cannot run the
suite (no QEMU, no kernel, not x86-64), with the reason on standard error.
"""

import argparse
import json
import lzma
import os
import platform
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
DEFAULT_CACHE = os.path.join(REPOSITORY, "build", "realstack")
DEFAULT_HELPER = os.path.join(REPOSITORY, "build", "release", "bluetooth-helper", "VeskBluetooth")
SKIP = 77

# What the guest needs beyond the kernel's built-in drivers: 9p over virtio
# for the two shares; the virtual HCI driver that btvirt drives; the crypto
# that LE pairing asks for by name (the guest has no modprobe that could find
# this kernel's modules on demand), with the default random number generator
# before it, without which ECDH cannot make keys and Secure Connections are
# off; and the kernel crypto sockets (AF_ALG) through which btvirt's emulated
# controllers encrypt.
MODULES = ["virtio_pci", "9pnet_virtio", "9p", "virtio_rng",
           "sha3_generic", "jitterentropy_rng", "sha512_generic", "ctr", "drbg",
           "bluetooth", "hci_vhci", "ecdh_generic", "cmac", "ecb",
           "af_alg", "algif_hash", "algif_skcipher"]

# Host programs the guest runs; their absence means the suite cannot run here.
GUEST_PROGRAMS = ["/usr/bin/python3", "/usr/bin/dbus-daemon", "/usr/sbin/bluetoothd",
                  "/usr/bin/btvirt", "/usr/bin/setpriv"]


class CannotRun(Exception):
    """This machine lacks something the suite needs; the suite is skipped."""


def find_program(*names):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


# --- The kernel -------------------------------------------------------------

def kernel_files(cache):
    """(vmlinuz, modules directory, package line) of the fetched kernel.

    Debian 12 ships the modules under lib/modules, Debian 13 (merged /usr)
    under usr/lib/modules."""
    root = os.path.join(cache, "kernel")
    stamp = os.path.join(root, "package")
    if not os.path.exists(stamp):
        raise CannotRun(f"no kernel in {root}: run scripts/bootstrap "
                        f"(or bluetooth-helper/testing/realstack/fetch-kernel {cache})")
    with open(stamp) as f:
        package = f.read().strip()
    boot = os.path.join(root, "boot")
    images = sorted(n for n in os.listdir(boot) if n.startswith("vmlinuz-"))
    if len(images) != 1:
        raise RuntimeError(f"expected one vmlinuz in {boot}, found {images}")
    release = images[0][len("vmlinuz-"):]
    candidates = [os.path.join(root, prefix, "lib", "modules", release) for prefix in ("", "usr")]
    modules = [c for c in candidates if os.path.isdir(c)]
    if len(modules) != 1:
        raise RuntimeError(f"expected the modules of {release} in one of {candidates}")
    return os.path.join(boot, images[0]), modules[0], package


def unzstd(data, what):
    """zstd's command-line tool decompresses: Python has no zstd module
    before 3.14."""
    tool = find_program("zstd")
    if tool is None:
        raise CannotRun(f"{what} is zstd-compressed and zstd is not installed "
                        "(scripts/bootstrap installs it)")
    run = subprocess.run([tool, "-q", "-d", "-c"], input=data, capture_output=True)
    if run.returncode != 0:
        raise RuntimeError(f"{what}: zstd -d failed: {run.stderr.decode(errors='replace')}")
    return run.stdout


def extract_vmlinux(bzimage):
    """The ELF kernel inside a bzImage: its payload, decompressed.

    The boot protocol header (2.08 and later) gives the payload's place:
    setup_sects at 0x1f1, payload_offset and payload_length at 0x248, both
    counted from the end of the real-mode setup code. The kernel's build
    appends the decompressed size (4 bytes, little-endian) to the compressed
    stream; the zstd tool takes that for a broken second frame, so it is cut
    off and checked against the result. Debian 12 compresses with xz, Debian
    13 with zstd. Booting this ELF directly (PVH) skips the decompressor,
    which is slow under emulation."""
    with open(bzimage, "rb") as f:
        image = f.read()
    if image[0x202:0x206] != b"HdrS":
        raise RuntimeError(f"{bzimage} is not a bzImage")
    version = struct.unpack_from("<H", image, 0x206)[0]
    if version < 0x208:
        raise RuntimeError(f"{bzimage}: boot protocol {version:#x} has no payload fields")
    setup_sectors = image[0x1F1] or 4
    offset, length = struct.unpack_from("<II", image, 0x248)
    start = (setup_sectors + 1) * 512 + offset
    payload = image[start:start + length]
    stream, size = payload[:-4], struct.unpack_from("<I", payload, len(payload) - 4)[0]
    if stream.startswith(b"\xfd7zXZ\x00"):
        kernel = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(stream)
    elif stream.startswith(b"\x1f\x8b"):
        kernel = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(stream)
    elif stream.startswith(b"\x28\xb5\x2f\xfd"):
        kernel = unzstd(stream, bzimage)
    else:
        raise RuntimeError(f"{bzimage}: payload compressed in a way this script does not know "
                           f"(starts {payload[:6].hex()})")
    if len(kernel) != size:
        raise RuntimeError(f"{bzimage}: the payload unpacked to {len(kernel)} bytes, "
                           f"its trailer says {size}")
    if not kernel.startswith(b"\x7fELF"):
        raise RuntimeError(f"{bzimage}: the payload is not an ELF image")
    return kernel


def vmlinux(cache, bzimage):
    """The uncompressed kernel, made once per vmlinuz and kept in the cache."""
    path = os.path.join(cache, os.path.basename(bzimage).replace("vmlinuz-", "vmlinux-"))
    if not os.path.exists(path):
        data = extract_vmlinux(bzimage)
        with tempfile.NamedTemporaryFile(dir=cache, delete=False) as f:
            f.write(data)
        os.replace(f.name, path)
    return path


# A module file's name ends in one of these: Debian 12 leaves modules
# uncompressed, Debian 13 compresses every one with xz. busybox's insmod
# reads only plain ELF, so the initramfs gets them decompressed.
MODULE_SUFFIXES = {".ko": None, ".ko.xz": "xz", ".ko.zst": "zstd", ".ko.gz": "gzip"}


def module_name(file_name):
    """The module's name for a module file's name ("virtio-rng.ko.xz" is
    virtio_rng), or None for other files."""
    for suffix in MODULE_SUFFIXES:
        if file_name.endswith(suffix):
            return file_name[:-len(suffix)].replace("-", "_")
    return None


def module_elf(path):
    """The ELF image of a module file, decompressed."""
    with open(path, "rb") as f:
        data = f.read()
    compression = next(c for s, c in MODULE_SUFFIXES.items() if path.endswith(s))
    if compression == "xz":
        return lzma.decompress(data, format=lzma.FORMAT_XZ)
    if compression == "gzip":
        return zlib.decompress(data, 16 + zlib.MAX_WBITS)
    if compression == "zstd":
        return unzstd(data, path)
    return data


def modinfo(path, elf):
    """The key=value pairs of a module's .modinfo section."""
    if elf[:4] != b"\x7fELF" or elf[4] != 2 or elf[5] != 1:
        raise RuntimeError(f"{path} is not a 64-bit little-endian ELF file")
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x3A)

    def section(index):
        name, _, _, _, offset, size = struct.unpack_from("<IIQQQQ", elf, shoff + index * shentsize)
        return name, offset, size

    _, names_offset, _ = section(shstrndx)
    for index in range(shnum):
        name, offset, size = section(index)
        end = elf.index(b"\0", names_offset + name)
        if elf[names_offset + name:end] == b".modinfo":
            info = {}
            for entry in elf[offset:offset + size].split(b"\0"):
                key, _, value = entry.decode(errors="replace").partition("=")
                if key:
                    info.setdefault(key, []).append(value)
            return info
    return {}


def builtin_modules(directory):
    """The names of the modules built into the kernel (modules.builtin):
    nothing to load. Debian 13's kernel builds in several that Debian 12's
    has as modules (virtio_pci, the random number generators, ctr, ecb)."""
    try:
        with open(os.path.join(directory, "modules.builtin")) as f:
            return {module_name(os.path.basename(line.strip())) for line in f if line.strip()}
    except FileNotFoundError:
        return set()


def module_load_order(directory, wanted):
    """(file name, ELF image) of each module of `wanted` that is not built in,
    and of everything they need, each after its needs."""
    index = {}
    for root, _, files in os.walk(directory):
        for file_name in files:
            name = module_name(file_name)
            if name is not None:
                index[name] = os.path.join(root, file_name)
    builtin = builtin_modules(directory)
    order, seen = [], set()

    def visit(name):
        name = name.replace("-", "_")
        if name in seen or name in builtin:
            return
        seen.add(name)
        if name not in index:
            raise RuntimeError(f"module {name} is neither in {directory} nor built in")
        elf = module_elf(index[name])
        info = modinfo(index[name], elf)
        needs = [d for line in info.get("depends", []) for d in line.split(",") if d]
        for softdep in info.get("softdep", []):
            # "pre: a b post: c": only what must come before matters here.
            words, pre = softdep.split(), False
            for word in words:
                if word.endswith(":"):
                    pre = word == "pre:"
                elif pre and word.replace("-", "_") in index:
                    needs.append(word)
        for need in needs:
            visit(need)
        order.append((f"{name}.ko", elf))

    for name in wanted:
        visit(name)
    return order


# --- The initramfs ----------------------------------------------------------

class Cpio:
    """An uncompressed newc archive, what the kernel unpacks as the initramfs."""

    def __init__(self):
        self.data = bytearray()
        self.inode = 0

    def _entry(self, name, mode, content=b""):
        self.inode += 1
        encoded = name.encode() + b"\0"
        fields = [self.inode, mode, 0, 0, 1, 0, len(content), 0, 0, 0, 0, len(encoded), 0]
        self.data += b"070701" + b"".join(b"%08X" % v for v in fields) + encoded
        self.data += b"\0" * (-len(self.data) % 4)
        self.data += content
        self.data += b"\0" * (-len(self.data) % 4)

    def directory(self, name):
        self._entry(name, 0o040755)

    def file(self, name, content, mode=0o644):
        self._entry(name, 0o100000 | mode, content)

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return bytes(self.data)


def initramfs(busybox, modules):
    archive = Cpio()
    for directory in ("bin", "dev", "proc", "sys", "root", "modules"):
        archive.directory(directory)
    with open(busybox, "rb") as f:
        archive.file("bin/busybox", f.read(), 0o755)
    with open(os.path.join(HERE, "init"), "rb") as f:
        archive.file("init", f.read(), 0o755)
    for number, (name, elf) in enumerate(modules):
        archive.file(f"modules/{number:02d}-{name}", elf)
    return archive.finish()


# --- The machine ------------------------------------------------------------

def kvm_usable():
    try:
        fd = os.open("/dev/kvm", os.O_RDWR | os.O_CLOEXEC)
    except OSError:
        return False
    os.close(fd)
    return True


def check_host(helper):
    if platform.machine() != "x86_64":
        raise CannotRun(f"the virtual machine is x86-64; this host is {platform.machine()}")
    qemu = find_program("qemu-system-x86_64")
    if qemu is None:
        raise CannotRun("qemu-system-x86_64 is not installed (scripts/bootstrap installs it)")
    busybox = find_program("busybox")
    if busybox is None or not is_static(busybox):
        raise CannotRun("a static busybox is needed (Debian's busybox-static)")
    missing = [p for p in GUEST_PROGRAMS if not os.access(p, os.X_OK)]
    if missing:
        raise CannotRun(f"missing on the host, and so in the guest: {', '.join(missing)}")
    if not os.access(helper, os.X_OK):
        raise RuntimeError(f"no helper binary at {helper}: build it first, or set VESK_BLUETOOTH")
    for path in (helper, HERE, REPOSITORY, os.path.realpath(helper),
                 os.path.realpath(REPOSITORY)):
        # QEMU's -fsdev options are comma-separated too.
        if any(c.isspace() or c == "," for c in path):
            raise RuntimeError(f"{path}: the guest's kernel command line and QEMU's options "
                               "cannot carry spaces or commas")
    return qemu, busybox


def is_static(path):
    """True for an ELF file without a program interpreter (PT_INTERP)."""
    with open(path, "rb") as f:
        header = f.read(64)
        if header[:4] != b"\x7fELF" or header[4] != 2:
            return False
        phoff, = struct.unpack_from("<Q", header, 0x20)
        phentsize, phnum = struct.unpack_from("<HH", header, 0x36)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    return all(struct.unpack_from("<I", table, i * phentsize)[0] != 3 for i in range(phnum))


# Under KVM the kernel reaches init within a second; a host whose /dev/kvm
# opens but cannot run this kernel (a nested or paravirtual KVM) shows nothing.
KVM_SIGN_OF_LIFE = 10.0
ALIVE = b"init: started"


def prepare(arguments, helper):
    """The results folder with the initramfs and the guest's request."""
    cache = os.path.abspath(arguments.cache)
    bzimage, module_directory, package = kernel_files(cache)
    kernel = vmlinux(cache, bzimage)
    results = os.path.abspath(arguments.results)
    if os.path.isdir(results):
        if os.listdir(results) and not os.path.exists(os.path.join(results, "request.json")):
            raise RuntimeError(f"{results} holds files that are not an earlier run's results; "
                               "not emptying it")
        shutil.rmtree(results)
    os.makedirs(results)
    image = os.path.join(results, "initramfs.cpio")
    with open(image, "wb") as f:
        f.write(initramfs(arguments.busybox, module_load_order(module_directory, MODULES)))
    # The guest starts the helper with a clean environment but for these.
    passed = {k: v for k, v in os.environ.items()
              if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")}
    with open(os.path.join(results, "request.json"), "w") as f:
        json.dump({"pytest": arguments.pytest, "helper": helper, "directory": HERE,
                   "environment": passed}, f)
    return kernel, image, results, package


def shares_for(helper):
    """The host folders the guest mounts where the host has them, beside its
    root: the repository (scenarios, fake bluetoothd) and, when it lies
    elsewhere, the helper's folder. Real paths, so a symlink on the way (say
    into /tmp, which the guest replaces) still leads to them."""
    folders = [os.path.realpath(REPOSITORY)]
    helper_folder = os.path.dirname(os.path.realpath(helper))
    if os.path.commonpath([helper_folder, folders[0]]) != folders[0]:
        folders.append(helper_folder)
    return [(f"share{i}", folder) for i, folder in enumerate(folders)]


def boot(arguments, accel, kernel, image, results, shares, deadline_for_life=None):
    """Runs the machine until it powers off, the limit passes, or (when
    `deadline_for_life` is given) it has not reached init by then.
    Returns the guest's status, or None when the machine never came alive."""
    for leftover in ("console.log", "status"):
        if os.path.exists(os.path.join(results, leftover)):
            os.remove(os.path.join(results, leftover))
    cpus = min(2, os.cpu_count() or 1)
    console = os.path.join(results, "console.log")
    command = [
        arguments.qemu, "-machine", "pc", "-accel", accel, "-cpu", "max", "-smp", str(cpus),
        "-m", "1024", "-nodefaults", "-display", "none", "-no-reboot",
        "-kernel", kernel, "-initrd", image,
        "-append", " ".join([
            "console=ttyS0", "panic=-1", "quiet", "loglevel=4", "mitigations=off",
            "rdinit=/init", f"vesk.guest={os.path.join(HERE, 'guest.py')}",
            *(f"vesk.share={tag}:{folder}" for tag, folder in shares)]),
        "-chardev", f"file,id=console,path={console}", "-serial", "chardev:console",
        "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
        "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
        "-fsdev", f"local,id=results,path={results},security_model=none,multidevs=remap",
        "-device", "virtio-9p-pci,fsdev=results,mount_tag=results",
        "-device", "virtio-rng-pci",
    ]
    for tag, folder in shares:
        command += [
            "-fsdev", f"local,id={tag},path={folder},security_model=none,readonly=on,"
                      "multidevs=remap",
            "-device", f"virtio-9p-pci,fsdev={tag},mount_tag={tag}"]
    print(f"realstack: {accel.upper()}, {cpus} CPU(s)", flush=True)
    started = time.monotonic()
    with open(os.path.join(results, "qemu.log"), "ab") as qemu_log:
        # The machine dies with this script, even one killed outright; it is
        # otherwise ended by its own process id.
        machine = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", *command],
                                   stdin=subprocess.DEVNULL, stdout=qemu_log,
                                   stderr=subprocess.STDOUT)
    shown, alive = 0, deadline_for_life is None
    try:
        while machine.poll() is None:
            shown = show(console, shown)
            elapsed = time.monotonic() - started
            if not alive and os.path.exists(console):
                with open(console, "rb") as f:
                    alive = ALIVE in f.read()
                if not alive and elapsed > deadline_for_life:
                    print(f"realstack: {accel.upper()} did not reach init within "
                          f"{deadline_for_life:.0f} s", flush=True)
                    return None
            if elapsed > arguments.limit:
                print(f"realstack: the machine ran past {arguments.limit:.0f} s; killing it",
                      flush=True)
                break
            time.sleep(0.2)
    finally:
        if machine.poll() is None:
            machine.kill()
        machine.wait()
    show(console, shown)
    with open(os.path.join(results, "qemu.log"), "rb") as f:
        said = f.read().decode(errors="replace").strip()
    if said:
        print(f"realstack: QEMU said: {said}")
    elapsed = time.monotonic() - started
    status_file = os.path.join(results, "status")
    if not os.path.exists(status_file):
        print(f"realstack: the machine ended after {elapsed:.0f} s without a result")
        return 1
    with open(status_file) as f:
        status = int(f.read().strip() or 1)
    print(f"realstack: the machine ended after {elapsed:.0f} s; pytest status {status}")
    return status


def run(arguments):
    helper = os.path.abspath(os.environ.get("VESK_BLUETOOTH", DEFAULT_HELPER))
    arguments.qemu, arguments.busybox = check_host(helper)
    kernel, image, results, package = prepare(arguments, helper)
    shares = shares_for(helper)
    print(f"realstack: {package}; helper {helper}; results in {results}", flush=True)
    if arguments.accel in ("auto", "kvm") and kvm_usable():
        status = boot(arguments, "kvm", kernel, image, results, shares,
                      KVM_SIGN_OF_LIFE if arguments.accel == "auto" else None)
        if status is not None:
            return status
        print("realstack: emulating the machine instead (TCG)", flush=True)
    elif arguments.accel == "kvm":
        raise CannotRun("/dev/kvm cannot be opened")
    return boot(arguments, "tcg", kernel, image, results, shares)


def show(path, shown):
    """Copies what the console file gained since `shown` to standard output."""
    try:
        with open(path, "rb") as f:
            f.seek(shown)
            data = f.read()
    except FileNotFoundError:
        return shown
    if data:
        sys.stdout.buffer.write(data.replace(b"\r\n", b"\n"))
        sys.stdout.flush()
    return shown + len(data)


def main():
    # Everything it does not know goes to pytest, so no abbreviations of its own.
    parser = argparse.ArgumentParser(description=__doc__, allow_abbrev=False,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--results", default=os.path.join(DEFAULT_CACHE, "results"),
                        help="where the machine writes its results (emptied first)")
    parser.add_argument("--cache", default=DEFAULT_CACHE, help="where fetch-kernel put the kernel")
    parser.add_argument("--accel", choices=["auto", "kvm", "tcg"],
                        default=os.environ.get("VESK_REALSTACK_ACCEL", "auto"),
                        help="KVM where it runs the machine (auto), or emulation (tcg); "
                             "default $VESK_REALSTACK_ACCEL, else auto")
    parser.add_argument("--limit", type=float, default=900,
                        help="seconds the machine may run before it is killed")
    arguments, rest = parser.parse_known_args()
    arguments.pytest = rest
    try:
        sys.exit(run(arguments))
    except CannotRun as reason:
        print(f"realstack: skipped: {reason}", file=sys.stderr)
        sys.exit(SKIP)
    except RuntimeError as error:
        print(f"realstack: {error}", file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
