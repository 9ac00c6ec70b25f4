"""The shipped vesk-fan-helper changing fans through each Linux kernel's Mac
SMC driver at its real paths under /sys.

Each case runs in a private mount namespace with a tmpfs over /sys (and one
over /run, so the machine's own lock file is never touched) holding the tree a
kernel shows: class/hwmon entries as links into devices/, the drivers' other
files, read-only attributes 0444. The helper runs without CAP_DAC_OVERRIDE,
so opening a read-only attribute for writing fails with EACCES, as sysfs does
even for root.

A stand-in for the driver watches the fans' control files through fanotify. It
holds every open of them until it has taken in the write before, so it sees
each write in order, however fast the helper goes, and plays macsmc_hwmon's
part that a plain file cannot: the flag it keeps per fan, without which a 0
does not return the fan to automatic."""

import ctypes
import json
import os
import shutil
import struct
import subprocess
import sys
import threading

import pytest

import mount_namespace

HELPER = os.environ.get("VESK_FAN_HELPER", "")
SETPRIV = shutil.which("setpriv") or ""

PLATFORM = "/sys/devices/platform/applesmc.768"
ACPI_NODE = "/sys/devices/LNXSYSTM:00/LNXSYBUS:00/PNP0A08:00/device:1d/APP0001:00"
FAN_CONTROL = "/sys/module/macsmc_hwmon/parameters/fan_control"
NO_DRIVER = ("stage=open key=AppleSMC sysfs=/sys looked-for=devices/platform/applesmc.768/"
             "fan*_input,bus/acpi/devices/APP0001:00/fan*_input,class/hwmon/hwmon*/fan*_input "
             "hwmon-names=applesmc,macsmc_hwmon; no writes performed\n")
CONTROL_OFF = ("stage=open key=AppleSMC driver=macsmc_hwmon fan_control=N; "
               "no writes performed\n")


# ---------------------------------------------------------------------------
# The kernels' trees


class Tree:
    """Files (content and mode) and links of one /sys, by absolute path."""

    def __init__(self):
        self.files = {}
        self.links = {}
        self.macsmc = None  # the stand-in's macsmc_hwmon: directory and fans

    def file(self, path, content, mode=0o444):
        self.files[path] = [content, mode]

    def link(self, path, target):
        self.links[path] = target

    def class_device(self, number, real, name, parent):
        self.link(f"/sys/class/hwmon/hwmon{number}", real)
        if name:
            self.file(f"{real}/name", f"{name}\n")
        self.file(f"{real}/uevent", "", 0o644)
        self.file(f"{real}/power/control", "auto\n", 0o644)
        self.link(f"{real}/device", parent)
        self.link(f"{real}/subsystem", "/sys/class/hwmon")

    def intel_sensors(self):
        zone = "/sys/devices/virtual/thermal/thermal_zone0"
        self.class_device(0, f"{zone}/hwmon0", "acpitz", zone)
        self.file(f"{zone}/hwmon0/temp1_input", "27800\n")
        coretemp = "/sys/devices/platform/coretemp.0"
        self.class_device(1, f"{coretemp}/hwmon/hwmon1", "coretemp", coretemp)
        self.file(f"{coretemp}/hwmon/hwmon1/temp1_input", "45000\n")

    def applesmc_platform(self):
        self.file(f"{PLATFORM}/name", "applesmc\n")
        self.file(f"{PLATFORM}/uevent", "DRIVER=applesmc\nMODALIAS=platform:applesmc\n", 0o644)
        self.file(f"{PLATFORM}/modalias", "platform:applesmc\n")
        self.file(f"{PLATFORM}/key_count", "312\n")
        self.file(f"{PLATFORM}/power/control", "auto\n", 0o644)

    def acpi_node(self):
        self.link("/sys/bus/acpi/devices/APP0001:00", ACPI_NODE)
        self.file(f"{ACPI_NODE}/hid", "APP0001\n")
        self.file(f"{ACPI_NODE}/path", "\\_SB_.PCI0.LPCB.SMC_\n")
        self.file(f"{ACPI_NODE}/status", "15\n")
        self.file(f"{ACPI_NODE}/uevent", "MODALIAS=acpi:APP0001:\n", 0o644)

    def applesmc_fans(self, directory, fans):
        """fanN_output and fanN_manual: applesmc up to 7.2, and on T2."""
        for n, fan in enumerate(fans, 1):
            self._common(directory, n, fan, min_mode=0o644)
            self.file(f"{directory}/fan{n}_safe", "2000\n")
            self.file(f"{directory}/fan{n}_output", f"{fan['target']}\n", 0o644)
            self.file(f"{directory}/fan{n}_manual", f"{fan.get('manual', 0)}\n", 0o644)

    def hwmon_applesmc_fans(self, directory, fans):
        """fanN_target and pwmN_enable: applesmc from 7.3."""
        for n, fan in enumerate(fans, 1):
            self._common(directory, n, fan, min_mode=0o644)
            self.file(f"{directory}/fan{n}_safe", "2000\n")
            self.file(f"{directory}/fan{n}_target", f"{fan['target']}\n", 0o644)
            self.file(f"{directory}/pwm{n}_enable", "1\n" if fan.get("manual") else "2\n", 0o644)

    def macsmc_fans(self, directory, fans, control="Y", target_mode=0o644):
        """fanN_target alone, hiding the mode; its flags in the stand-in."""
        for n, fan in enumerate(fans, 1):
            self._common(directory, n, fan, min_mode=0o444)
            self.file(f"{directory}/fan{n}_target", f"{fan['target']}\n", target_mode)
        self.file(FAN_CONTROL, f"{control}\n")
        self.file("/sys/module/macsmc_hwmon/initstate", "live\n")
        self.macsmc = {"directory": directory, "fans": {
            str(n): {"min": fan["min"], "max": fan["max"], "manual": bool(fan.get("manual")),
                     "flag": bool(fan.get("flag", fan.get("manual")))}
            for n, fan in enumerate(fans, 1)}}

    def _common(self, directory, n, fan, min_mode):
        self.file(f"{directory}/fan{n}_label", f"Fan {n}\n")
        self.file(f"{directory}/fan{n}_input", f"{fan['target']}\n")
        self.file(f"{directory}/fan{n}_min", f"{fan['min']}\n", min_mode)
        self.file(f"{directory}/fan{n}_max", f"{fan['max']}\n")


def fans(*targets, manual=()):
    return [{"min": 1100 + 100 * n, "max": 6000, "target": target, "manual": int(n in manual)}
            for n, target in enumerate(targets, 1)]


def applesmc_to_7_2(fan_list):
    tree = Tree()
    tree.intel_sensors()
    tree.applesmc_platform()
    tree.applesmc_fans(PLATFORM, fan_list)
    # The old hwmon registration: a class device beside it, without a name.
    tree.class_device(2, f"{PLATFORM}/hwmon/hwmon2", None, PLATFORM)
    return tree


HWMON_7_3 = f"{PLATFORM}/hwmon/hwmon2"


def applesmc_from_7_3(fan_list):
    tree = Tree()
    tree.intel_sensors()
    tree.applesmc_platform()  # its name stays behind, without fans
    tree.class_device(2, HWMON_7_3, "applesmc", PLATFORM)
    tree.hwmon_applesmc_fans(HWMON_7_3, fan_list)
    return tree


def applesmc_t2(fan_list):
    tree = Tree()
    tree.intel_sensors()
    tree.acpi_node()
    tree.applesmc_fans(ACPI_NODE, fan_list)
    return tree


APPLE_SILICON = "/sys/devices/platform/soc/23e400000.smc/macsmc_hwmon"
OVER_ACPI = "/sys/devices/platform/APP0001:00/macsmc_hwmon"


def macsmc_apple_silicon(fan_list, **options):
    tree = Tree()
    tree.class_device(0, f"{APPLE_SILICON}/hwmon/hwmon0", "macsmc_hwmon", APPLE_SILICON)
    tree.macsmc_fans(f"{APPLE_SILICON}/hwmon/hwmon0", fan_list, **options)
    return tree


def macsmc_over_acpi(fan_list, **options):
    tree = Tree()
    tree.intel_sensors()
    tree.acpi_node()  # without fans: they are on the hwmon device
    tree.class_device(2, f"{OVER_ACPI}/hwmon/hwmon2", "macsmc_hwmon", OVER_ACPI)
    tree.macsmc_fans(f"{OVER_ACPI}/hwmon/hwmon2", fan_list, **options)
    return tree


# ---------------------------------------------------------------------------
# Inside the namespace

FAN_CLOEXEC = 0x1
FAN_CLASS_CONTENT = 0x4
FAN_MARK_ADD = 0x1
FAN_CLOSE_WRITE = 0x8
FAN_OPEN_PERM = 0x10000
FAN_ALLOW = 0x1
AT_FDCWD = -100
EVENT = struct.Struct("IBBHQii")


class DriverStandIn:
    """Sees every write to the watched files, in order, and keeps
    macsmc_hwmon's flags and fan modes."""

    def __init__(self, watched, macsmc):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64,
                                       ctypes.c_int, ctypes.c_char_p]
        self.fd = libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "fanotify_init")
        for path in watched:
            if libc.fanotify_mark(self.fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_CLOSE_WRITE,
                                  AT_FDCWD, path.encode()) != 0:
                raise OSError(ctypes.get_errno(), f"fanotify_mark {path}")
        self.watched = watched
        self.macsmc = macsmc
        self.writes = []
        self.outside = []  # macsmc_hwmon targets neither 0 nor in [min, max]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            data = os.read(self.fd, 65536)
            offset = 0
            while offset < len(data):
                length, _, _, _, mask, fd, _ = EVENT.unpack_from(data, offset)
                if mask & FAN_CLOSE_WRITE:
                    self._written(os.readlink(f"/proc/self/fd/{fd}"), os.pread(fd, 4096, 0))
                if mask & FAN_OPEN_PERM:
                    os.write(self.fd, struct.pack("iI", fd, FAN_ALLOW))
                os.close(fd)
                offset += length

    def _written(self, path, content):
        text = content.decode().rstrip("\n")
        self.writes.append(f"{os.path.basename(path)}={text}")
        if not self.macsmc or os.path.dirname(path) != self.macsmc["directory"]:
            return
        fan = self.macsmc["fans"][os.path.basename(path)[3:].split("_")[0]]
        value = int(text) if text.isdigit() else -1
        if value == 0:
            # Carried out only for a fan the driver believes it made manual.
            if fan["flag"]:
                fan["manual"] = fan["flag"] = False
        elif fan["min"] <= value <= fan["max"]:
            fan["manual"] = fan["flag"] = True
        else:
            self.outside.append(f"{os.path.basename(path)}={text}")

    def settle(self):
        """Returns once every write so far is taken in: the open waits
        behind them."""
        with open(self.watched[0]):
            pass


def inside(plan):
    for point in ("/sys", "/run"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "vesk-test", point],
                       check=True)
    for path, (content, mode) in plan["files"].items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content)
        os.chmod(path, mode)
    for path, target in plan["links"].items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(os.path.relpath(target, os.path.dirname(path)), path)
    watched = sorted(path for path in plan["files"]
                     if os.path.basename(path).split("_")[-1]
                     in ("output", "manual", "target", "enable"))
    driver = None
    if watched:
        try:
            driver = DriverStandIn(watched, plan["macsmc"])
        except OSError as error:
            print(json.dumps({"skip": f"fanotify unavailable: {error}"}))
            return
    results = []
    for arguments in plan["runs"]:
        before = len(driver.writes) if driver else 0
        done = subprocess.run(
            [plan["setpriv"], "--bounding-set", "-dac_override,-dac_read_search", "--",
             plan["helper"], "privileged-helper", "fan", *arguments],
            capture_output=True, env={}, timeout=60)
        if driver:
            driver.settle()
        after = {}
        for path in plan["files"]:
            with open(path) as f:
                after[path] = f.read()
        results.append({
            "stdout": done.stdout.decode(), "stderr": done.stderr.decode(),
            "status": done.returncode, "files": after,
            "writes": driver.writes[before:] if driver else [],
            "outside": list(driver.outside) if driver else [],
            "manual": ({n: fan["manual"] for n, fan in driver.macsmc["fans"].items()}
                       if driver and driver.macsmc else {}),
        })
    print(json.dumps({"results": results}))


# ---------------------------------------------------------------------------
# Outside


def namespace_problem():
    if os.geteuid() != 0:
        return "needs root to mount inside a private mount namespace"
    if not SETPRIV:
        return "needs setpriv(1) to run the helper without CAP_DAC_OVERRIDE"
    return mount_namespace.problem()


def run_in_namespace(tree, *runs):
    problem = namespace_problem()
    if problem:
        pytest.skip(problem)
    plan = {"files": tree.files, "links": tree.links, "macsmc": tree.macsmc,
            "runs": [list(r) for r in runs], "helper": HELPER, "setpriv": SETPRIV}
    done = subprocess.run(
        [*mount_namespace.entry(), sys.executable, __file__, "inside"],
        input=json.dumps(plan), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    answer = json.loads(done.stdout)
    if "skip" in answer:
        pytest.skip(answer["skip"])
    return answer["results"]


def check(result, line, status, writes):
    assert (result["stdout"], result["stderr"], result["status"]) == (line, "", status)
    assert result["writes"] == writes
    assert result["outside"] == []


def unchanged(tree, result, suffix):
    """Every file whose name ends in `suffix` reads as the tree made it."""
    for path, (content, _) in tree.files.items():
        if path.endswith(suffix):
            assert result["files"][path] == content, f"{path} was written"


def test_applesmc_up_to_7_2_beside_its_nameless_class_device():
    tree = applesmc_to_7_2(fans(1800, 3000, manual=(2,)))  # fan 2 left manual by another
    first, second = run_in_namespace(tree, ("0", "2400"), ("-1", "auto"))

    check(first, "fan 0 target applied: 2400 RPM\n", 0, ["fan1_manual=1", "fan1_output=2400"])
    check(second, "all fans returned to automatic\n", 0, ["fan1_manual=0", "fan2_manual=0"])
    assert [second["files"][f"{PLATFORM}/fan{n}_manual"] for n in (1, 2)] == ["0\n", "0\n"]
    unchanged(tree, second, "_min")


def test_applesmc_from_7_3_past_the_platform_name_left_behind():
    tree = applesmc_from_7_3(fans(1800, 1800))
    first, second = run_in_namespace(tree, ("0", "2400"), ("-1", "auto"))

    check(first, "fan 0 target applied: 2400 RPM\n", 0, ["pwm1_enable=1", "fan1_target=2400"])
    check(second, "all fans returned to automatic\n", 0, ["pwm1_enable=2"])
    assert second["files"][f"{HWMON_7_3}/pwm1_enable"] == "2\n"
    unchanged(tree, second, "_min")
    unchanged(tree, second, "/name")


def test_t2_applesmc_on_its_acpi_node():
    tree = applesmc_t2(fans(1800, 1800))
    first, second = run_in_namespace(tree, ("1", "20000"), ("-1", "auto"))
    check(first, "fan 1 target applied: 6000 RPM\n", 0, ["fan2_manual=1", "fan2_output=6000"])
    check(second, "all fans returned to automatic\n", 0, ["fan2_manual=0"])


@pytest.mark.parametrize("shape", [macsmc_apple_silicon, macsmc_over_acpi],
                         ids=["apple silicon", "over acpi on a t2 mac"])
def test_macsmc_commands_through_the_target(shape):
    first, second = run_in_namespace(shape(fans(1800, 1900)), ("0", "2400"), ("-1", "auto"))
    check(first, "fan 0 target applied: 2400 RPM\n", 0, ["fan1_target=2400"])
    assert first["manual"] == {"1": True, "2": False}
    # No file tells which fans are manual: automatic is commanded to each,
    # after the fan's own target that sets the driver's flag.
    check(second, "all fans returned to automatic\n", 0,
          ["fan1_target=2400", "fan1_target=0", "fan2_target=1900", "fan2_target=0"])
    assert second["manual"] == {"1": False, "2": False}


def test_macsmc_whose_flag_is_stale_still_ends_under_automatic_control():
    fan_list = fans(3000, 4000, manual=(1, 2))
    for fan in fan_list:
        fan["flag"] = False  # the module was reloaded since
    (result,) = run_in_namespace(macsmc_over_acpi(fan_list), ("-1", "auto"))
    check(result, "all fans returned to automatic\n", 0,
          ["fan1_target=3000", "fan1_target=0", "fan2_target=4000", "fan2_target=0"])
    assert result["manual"] == {"1": False, "2": False}


# Loaded without fan_control, the target is read-only (EACCES at the open)
# or, on kernels with the October 2026 patch, writable and refused at the
# write (EOPNOTSUPP): the parameter tells, and nothing is tried.
@pytest.mark.parametrize("target_mode", [0o444, 0o644], ids=["0444", "0644"])
def test_fan_control_off_is_refused_with_nothing_written(target_mode):
    tree = macsmc_apple_silicon(fans(1800, 3000, manual=(2,)), control="N",
                                target_mode=target_mode)
    results = run_in_namespace(tree, ("0", "2400"), ("-1", "auto"))
    for result in results:
        check(result, CONTROL_OFF, 3, [])
        assert result["files"] == {path: content for path, (content, _) in tree.files.items()}
        assert result["manual"] == {"1": False, "2": True}


def platform_info_only():
    tree = Tree()
    tree.intel_sensors()
    tree.applesmc_platform()
    tree.acpi_node()
    return tree


def garbled_maximum():
    tree = applesmc_from_7_3(fans(1800))
    tree.file(f"{HWMON_7_3}/fan1_max", "lots\n")
    return tree


@pytest.mark.parametrize("tree, line, status", [
    (Tree(), NO_DRIVER, 3),
    (platform_info_only(), NO_DRIVER, 3),
    (garbled_maximum(), "stage=decode key=F0Mx file=fan1_max bytes=5; no writes performed\n", 4),
], ids=["empty sys", "driver directories without fans", "garbled maximum"])
def test_refusals_leave_every_file_as_it_was(tree, line, status):
    (result,) = run_in_namespace(tree, ("0", "2400"))
    check(result, line, status, [])
    assert result["files"] == {path: content for path, (content, _) in tree.files.items()}


if __name__ == "__main__" and sys.argv[1:2] == ["inside"]:
    inside(json.loads(sys.stdin.read()))
