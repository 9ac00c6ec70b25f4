"""The shipped vesk-fan-helper changing fans through each Linux driver layout
at its real path under /sys.

Each case runs in a private mount namespace: tmpfs mounts over the driver
directories (and over /run, so the machine's own lock file is never touched)
hold a tree of regular files shaped like the driver's, the real binary runs
one or more requests, and the test reads back the files it left."""

import json
import os
import subprocess
import sys

import pytest

HELPER = os.environ.get("VESK_FAN_HELPER", "")
# What the helper probes, each hidden behind its own empty tmpfs; /sys/class
# itself because /sys/class/hwmon need not exist to mount on.
MOUNTS = ["/sys/devices/platform", "/sys/bus/acpi/devices", "/sys/class", "/sys/module", "/run"]

PLATFORM = "/sys/devices/platform/applesmc.768"
T2 = "/sys/bus/acpi/devices/APP0001:00"
HWMON = "/sys/class/hwmon/hwmon2"
FAN_CONTROL = "/sys/module/macsmc_hwmon/parameters/fan_control"
NO_DRIVER = ("stage=open key=AppleSMC sysfs=/sys looked-for=devices/platform/applesmc.768/name,"
             "bus/acpi/devices/APP0001:00/fan1_input,class/hwmon/hwmon*/name; "
             "no writes performed\n")


def inside(plan):
    """Runs in the namespace: mounts, builds the tree, runs the helper."""
    for point in MOUNTS:
        if not os.path.isdir(point):
            continue  # nothing there for the helper to find either
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "vesk-test", point],
                       check=True)
    for path, content in plan["tree"].items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content)
    results = []
    for arguments in plan["runs"]:
        done = subprocess.run([HELPER, "privileged-helper", "fan", *arguments],
                              capture_output=True, env={}, timeout=60)
        after = {}
        for path in plan["tree"]:
            with open(path) as f:
                after[path] = f.read()
        results.append({"stdout": done.stdout.decode(), "stderr": done.stderr.decode(),
                        "status": done.returncode, "files": after})
    print(json.dumps(results))


def namespace_problem():
    if os.geteuid() != 0:
        return "needs root to mount inside a private mount namespace"
    try:
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                               capture_output=True, timeout=30)
    except FileNotFoundError:
        return "needs unshare(1)"
    if probe.returncode != 0:
        return f"mount namespaces unavailable: {probe.stderr.decode().strip()}"
    return None


def run_in_namespace(tree, *runs):
    problem = namespace_problem()
    if problem:
        pytest.skip(problem)
    done = subprocess.run(
        ["unshare", "-m", "--propagation", "private", sys.executable, __file__, "inside",
         json.dumps({"tree": tree, "runs": [list(r) for r in runs]})],
        capture_output=True, text=True, timeout=120, env={"VESK_FAN_HELPER": HELPER})
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def applesmc_fans(directory, count, manual=0, with_name=True):
    tree = {f"{directory}/name": "applesmc\n"} if with_name else {}
    for n in range(1, count + 1):
        tree.update({
            f"{directory}/fan{n}_label": f"Fan {n}\n",
            f"{directory}/fan{n}_input": "1800\n",
            f"{directory}/fan{n}_min": f"{1100 + 100 * n}\n",
            f"{directory}/fan{n}_max": "6000\n",
            f"{directory}/fan{n}_output": "1800\n",
            f"{directory}/fan{n}_manual": f"{manual}\n",
        })
    return tree


def hwmon_fans(name, count, mode_file=True):
    tree = {f"{HWMON}/name": f"{name}\n"}
    for n in range(1, count + 1):
        tree.update({
            f"{HWMON}/fan{n}_input": "1800\n",
            f"{HWMON}/fan{n}_min": f"{1100 + 100 * n}\n",
            f"{HWMON}/fan{n}_max": "6000\n",
            f"{HWMON}/fan{n}_target": "0\n",
        })
        if mode_file:
            tree[f"{HWMON}/pwm{n}_enable"] = "2\n"
    return tree


def check(result, line, status):
    assert (result["stdout"], result["stderr"], result["status"]) == (line, "", status)


def test_intel_applesmc_sets_a_fan_then_returns_every_fan_to_automatic():
    tree = applesmc_fans(PLATFORM, 2)
    tree[f"{PLATFORM}/fan2_manual"] = "1\n"  # left manual by someone else
    tree[f"{PLATFORM}/fan2_output"] = "3000\n"
    first, second = run_in_namespace(tree, ("0", "2400"), ("-1", "auto"))

    check(first, "fan 0 target applied: 2400 RPM\n", 0)
    assert first["files"][f"{PLATFORM}/fan1_manual"].strip() == "1"
    assert first["files"][f"{PLATFORM}/fan1_output"].strip() == "2400"
    assert first["files"][f"{PLATFORM}/fan2_output"] == "3000\n"

    check(second, "all fans returned to automatic\n", 0)
    assert second["files"][f"{PLATFORM}/fan1_manual"].strip() == "0"
    assert second["files"][f"{PLATFORM}/fan2_manual"].strip() == "0"
    for path, content in second["files"].items():
        if path.endswith("_min"):
            assert content == tree[path], f"{path} was written"


def test_t2_applesmc_on_its_acpi_node():
    if not os.path.isdir("/sys/bus/acpi/devices"):
        pytest.skip("this kernel has no /sys/bus/acpi/devices to mount a tree over")
    tree = applesmc_fans(T2, 2, with_name=False)
    (result,) = run_in_namespace(tree, ("1", "20000"))
    check(result, "fan 1 target applied: 6000 RPM\n", 0)
    assert result["files"][f"{T2}/fan2_manual"].strip() == "1"
    assert result["files"][f"{T2}/fan2_output"].strip() == "6000"
    assert result["files"][f"{T2}/fan1_manual"] == "0\n"


def test_hwmon_applesmc_uses_pwm_enable():
    first, second = run_in_namespace(hwmon_fans("applesmc", 1), ("0", "2400"), ("0", "auto"))
    check(first, "fan 0 target applied: 2400 RPM\n", 0)
    assert first["files"][f"{HWMON}/pwm1_enable"].strip() == "1"
    assert first["files"][f"{HWMON}/fan1_target"].strip() == "2400"
    check(second, "fan 0 returned to automatic\n", 0)
    assert second["files"][f"{HWMON}/pwm1_enable"].strip() == "2"


def test_macsmc_hwmon_commands_through_the_target():
    tree = hwmon_fans("macsmc_hwmon", 2, mode_file=False)
    tree[FAN_CONTROL] = "Y\n"
    first, second = run_in_namespace(tree, ("0", "2400"), ("-1", "auto"))
    check(first, "fan 0 target applied: 2400 RPM\n", 0)
    assert first["files"][f"{HWMON}/fan1_target"].strip() == "2400"
    assert first["files"][f"{HWMON}/fan2_target"] == "0\n"
    # Automatic is commanded to every fan: no file tells which were manual.
    check(second, "all fans returned to automatic\n", 0)
    assert second["files"][f"{HWMON}/fan1_target"].strip() == "0"
    assert second["files"][f"{HWMON}/fan2_target"].strip() == "0"


@pytest.mark.parametrize("name, tree, line, status", [
    ("no driver", {}, NO_DRIVER, 3),
    ("macsmc_hwmon without fan control",
     {**hwmon_fans("macsmc_hwmon", 1, mode_file=False), FAN_CONTROL: "N\n"},
     "stage=open key=AppleSMC driver=macsmc_hwmon fan_control=N; no writes performed\n", 3),
    ("garbled maximum",
     {**applesmc_fans(PLATFORM, 1), f"{PLATFORM}/fan1_max": "lots\n"},
     "stage=decode key=F0Mx file=fan1_max bytes=5; no writes performed\n", 4),
], ids=lambda value: value if isinstance(value, str) and len(value) < 40 else "")
def test_refusals_leave_every_file_as_it_was(name, tree, line, status):
    (result,) = run_in_namespace(tree, ("0", "2400"))
    check(result, line, status)
    assert result["files"] == tree


if __name__ == "__main__" and sys.argv[1:2] == ["inside"]:
    HELPER = os.environ["VESK_FAN_HELPER"]
    inside(json.loads(sys.argv[2]))
