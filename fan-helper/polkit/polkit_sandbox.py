"""Runs programs under pkexec against a private polkit, inside a mount namespace
of its own (started by the caller: `unshare --mount --propagation private`, as
root).

    polkit_sandbox.py PREFIX WORK < runs.json > results.json

PREFIX is an installed tree; its fan helper action is the only action polkitd
knows, and the only rule lets the user "nobody" run it. Each run is
{"user": name or null for root without pkexec, "arguments": [...]}, run in
order; each result is {"stdout", "stderr", "status", "lock_after"}, lock_after
telling whether the helper's lock file exists after the run (only the helper,
as root, creates it).

Everything the run changes lives in the namespace: tmpfs on /run (so
/run/dbus/system_bus_socket, which setuid pkexec always uses, is ours, and the
helper's /run/io.vesk.fan.lock is a fresh one), on polkit's action and rule
folders, and on /sys, so that no fan driver is within reach. Exits 77 with the
reason on standard error when the mounts, the bus or polkitd cannot be set up.
"""

import ctypes
import json
import pwd
import signal
import subprocess
import sys
import time
from pathlib import Path

ACTION = "io.vesk.fan-helper"
LOCK = Path("/run/io.vesk.fan.lock")
POLKITD = "/usr/lib/polkit-1/polkitd"
RULE = """polkit.addRule(function(action, subject) {
    if (action.id == "%s" && subject.user == "nobody")
        return polkit.Result.YES;
});
""" % ACTION
BUS_CONFIG = """<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""
START_SECONDS = 10
RUN_SECONDS = 30


class CannotStart(Exception):
    pass


def mount_tmpfs(folder):
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", folder],
                             capture_output=True, text=True, timeout=10)
    if mounted.returncode != 0:
        raise CannotStart(f"cannot mount a tmpfs on {folder}: {mounted.stderr.strip()}")


def die_with_us():
    # Daemons must not outlive the sandbox, even when it is killed.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def start(command, log):
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            preexec_fn=die_with_us)


def wait_for(condition, what):
    deadline = time.monotonic() + START_SECONDS
    while not condition():
        if time.monotonic() > deadline:
            raise CannotStart(f"{what} did not start within {START_SECONDS} s")
        time.sleep(0.05)


def polkit_owns_its_name():
    answer = subprocess.run(
        ["dbus-send", "--system", "--print-reply", "--reply-timeout=1000",
         "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.PolicyKit1"],
        capture_output=True, text=True, timeout=5)
    return "boolean true" in answer.stdout


def run(helper, user, arguments):
    command = [helper, *arguments]
    if user is not None:
        # pkexec asks polkit about its parent process, so the parent is the user's shell.
        group = pwd.getpwnam(user).pw_gid
        command = ["setpriv", f"--reuid={user}", f"--regid={group}", "--clear-groups",
                   "--", "sh", "-c", 'pkexec "$@"; exit $?', "sh", *command]
    result = subprocess.run(command, capture_output=True, timeout=RUN_SECONDS, cwd="/",
                            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    return {"stdout": result.stdout.decode(errors="replace"),
            "stderr": result.stderr.decode(errors="replace"),
            "status": result.returncode, "lock_after": LOCK.exists()}


def main(prefix, work):
    prefix, work = Path(prefix), Path(work)
    runs = json.load(sys.stdin)
    daemons = []
    try:
        for folder in ["/run", "/sys", "/usr/share/polkit-1/actions",
                       "/usr/share/polkit-1/rules.d", "/etc/polkit-1/rules.d"]:
            mount_tmpfs(folder)
        Path("/run/dbus").mkdir()
        policy = prefix / f"share/polkit-1/actions/{ACTION}.policy"
        Path(f"/usr/share/polkit-1/actions/{ACTION}.policy").write_bytes(policy.read_bytes())
        Path("/etc/polkit-1/rules.d/50-vesk-test.rules").write_text(RULE)
        (work / "bus.conf").write_text(BUS_CONFIG)
        with open(work / "daemons.log", "wb") as log:
            bus = start(["dbus-daemon", f"--config-file={work / 'bus.conf'}", "--nofork",
                         "--nopidfile"], log)
            daemons.append(bus)
            wait_for(lambda: bus.poll() is not None or Path("/run/dbus/system_bus_socket").exists(),
                     "the system bus")
            if bus.poll() is not None:
                raise CannotStart(f"dbus-daemon exited with status {bus.returncode}")
            polkitd = start([POLKITD, "--no-debug"], log)
            daemons.append(polkitd)
            wait_for(lambda: polkitd.poll() is not None or polkit_owns_its_name(), "polkitd")
            if polkitd.poll() is not None:
                raise CannotStart(f"polkitd exited with status {polkitd.returncode}")
        helper = str(prefix / "libexec/vesk/vesk-fan-helper")
        json.dump([run(helper, r["user"], r["arguments"]) for r in runs], sys.stdout)
    except CannotStart as error:
        log = work / "daemons.log"
        said = log.read_text(errors="replace").strip() if log.exists() else ""
        print(f"{error}" + (f"; the daemons said: {said[-2000:]}" if said else ""),
              file=sys.stderr)
        return 77
    finally:
        for daemon in reversed(daemons):
            daemon.kill()
            daemon.wait(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
