"""scripts/debian-root on a stand-in root (a static busybox, made in a moment
in place of Debian): the command runs there with its stdin and status; a
signal to the script, or Ctrl-C, leaves no process and no held lock; a bad
suite name is refused; pruning takes only this suite's old roots; a builder
killed half-way costs the host nothing, and nothing is deleted through a
mount. Needs root, mount and PID namespaces and busybox-static; skips with
the reason otherwise."""

import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

import mount_namespace

SCRIPTS = Path(__file__).resolve().parent
BUSYBOX = "/bin/busybox"
SUITE = "standin"

# Stand-in for mmdebstrap, called as BUILDER SUITE TARGET MIRROR. A file
# beside it changes what it does: "fail" makes it give up after creating the
# target; "bind" (holding a folder) makes it bind that folder into the target,
# as mmdebstrap binds the host's /dev/shm, say so, and wait to be killed, as
# "sleep 600".
BUILDER = r"""#!/bin/sh
set -e
target=$2
here=$(dirname "$0")
mkdir -p "$target"
if [ -f "$here/fail" ]; then
  exit 1
fi
if [ -f "$here/bind" ]; then
  mkdir -p "$target/dev/shm"
  mount --bind "$(cat "$here/bind")" "$target/dev/shm"
  echo "stand-in builder: bound" >&2
  # Without a handler of its own, like a builder that is PID 1 of its namespace
  # and so sees no SIGINT or SIGTERM.
  exec sleep 600
fi
mkdir -p "$target/bin" "$target/usr" "$target/etc" "$target/proc" "$target/sys" \
  "$target/dev" "$target/run" "$target/tmp" "$target/root"
cp BUSYBOX "$target/bin/busybox"
for applet in $("$target/bin/busybox" --list); do
  [ -e "$target/bin/$applet" ] || ln -s busybox "$target/bin/$applet"
done
ln -s bin "$target/sbin"
ln -s ../bin "$target/usr/bin"
ln -s ../bin "$target/usr/sbin"
""".replace("BUSYBOX", BUSYBOX)


def reason_to_skip():
    if os.geteuid() != 0:
        return "needs root (debian-root mounts and pivots into the root)"
    for tool in ["unshare", "setpriv", "findmnt", "flock"]:
        if shutil.which(tool) is None:
            return f"{tool} is not installed (package util-linux)"
    if not os.access(BUSYBOX, os.X_OK):
        return f"{BUSYBOX} is not installed (package busybox-static)"
    problem = mount_namespace.problem()
    if problem:
        return problem
    probe = subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"no PID namespace here: {probe.stderr.strip()}"
    return None


def mounts_under(folder):
    targets = subprocess.run(["findmnt", "--list", "--noheadings", "--output", "TARGET"],
                             capture_output=True, text=True, check=True).stdout.splitlines()
    return [t for t in targets if t == str(folder) or t.startswith(f"{folder}/")]


def processes_in_session(session):
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[3]) == session and fields[0] != "Z":
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode()
            found.append(f"{entry.name} {command}")
    return found


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


class Machine:
    """A clone holding only the two scripts debian-root reads, a root cache
    and the stand-in builder, all under one folder."""

    def __init__(self, folder):
        self.folder = folder
        self.clone = folder / "clone"
        (self.clone / "scripts").mkdir(parents=True)
        for name in ["debian-root", "bootstrap"]:
            shutil.copy2(SCRIPTS / name, self.clone / "scripts" / name)
        self.cache = folder / "cache"
        self.builder = folder / "builder" / "make-root"
        self.builder.parent.mkdir()
        self.builder.write_text(BUILDER)
        self.builder.chmod(0o755)
        self.sessions = []

    def environment(self):
        return {**os.environ, "VESK_ROOT_CACHE": str(self.cache), "VESK_ROOT_BUILDER": str(self.builder)}

    def command(self, suite, arguments):
        return [str(self.clone / "scripts" / "debian-root"), suite, *arguments]

    def run(self, *arguments, suite=SUITE, stdin=""):
        return subprocess.run(self.command(suite, arguments), input=stdin, capture_output=True,
                              text=True, env=self.environment(), timeout=60)

    def start(self, *arguments, stderr=subprocess.DEVNULL):
        """Starts a run in a session of its own, whose processes are then
        exactly those it started."""
        run = subprocess.Popen(self.command(SUITE, arguments), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=stderr, text=True,
                               env=self.environment(), start_new_session=True)
        self.sessions.append(run.pid)
        return run

    def make_builder(self, behaviour, content=""):
        (self.builder.parent / behaviour).write_text(content)

    def restore_builder(self):
        for behaviour in ["fail", "bind"]:
            (self.builder.parent / behaviour).unlink(missing_ok=True)

    def roots(self):
        return sorted(p.name for p in self.cache.iterdir() if not p.name.endswith(".lock"))

    def lock_is_free(self):
        locks = list(self.cache.glob(f"{SUITE}-*.lock"))
        return all(subprocess.run(["flock", "--nonblock", str(lock), "true"]).returncode == 0
                   for lock in locks)

    def clean_up(self):
        for session in self.sessions:
            for process in processes_in_session(session):
                os.kill(int(process.split()[0]), signal.SIGKILL)
        for target in reversed(mounts_under(self.folder)):
            subprocess.run(["umount", "--lazy", target])


@pytest.fixture
def machine(tmp_path):
    reason = reason_to_skip()
    if reason:
        pytest.skip(reason)
    made = Machine(tmp_path)
    yield made
    made.clean_up()


@pytest.fixture(scope="module")
def made_machine(tmp_path_factory):
    """One machine whose root is already made, for the tests that only run in it."""
    reason = reason_to_skip()
    if reason:
        pytest.skip(reason)
    made = Machine(tmp_path_factory.mktemp("debian-root"))
    made.run("true")
    yield made
    made.clean_up()


def test_the_command_runs_in_the_root_with_its_stdin_and_status(made_machine):
    done = made_machine.run("sh", "-c", 'readlink /bin/sh; cat; echo "in $PWD"; exit 3',
                            stdin="typed\n")
    assert (done.returncode, done.stdout) == (3, f"busybox\ntyped\nin {made_machine.clone}\n"), done.stderr


# How the run is stopped: a signal to the script alone (what timeout or a
# supervisor sends), or SIGINT to its process group (Ctrl-C in a terminal).
# "command" runs in the root; it says "ready" once it is running.
STOPS = {
    "SIGTERM to the script": {"command": "echo ready; exec sleep 30", "signal": signal.SIGTERM,
                              "group": False, "within": 3},
    "SIGHUP to the script": {"command": "echo ready; exec sleep 30", "signal": signal.SIGHUP,
                             "group": False, "within": 3},
    "SIGINT to the script": {"command": "echo ready; exec sleep 30", "signal": signal.SIGINT,
                             "group": False, "within": 3},
    "Ctrl-C": {"command": "echo ready; exec sleep 30", "signal": signal.SIGINT,
               "group": True, "within": 3},
    "SIGKILL to the script": {"command": "echo ready; exec sleep 30", "signal": signal.SIGKILL,
                              "group": False, "within": 3},
    "SIGTERM, which the command ignores": {"command": "trap '' TERM; echo ready; sleep 30",
                                           "signal": signal.SIGTERM, "group": False, "within": 9},
}


@pytest.mark.parametrize("stop", STOPS.values(), ids=STOPS.keys())
def test_a_stopped_run_leaves_no_process_and_no_held_lock(made_machine, stop):
    run = made_machine.start("sh", "-c", stop["command"])
    assert run.stdout.readline() == "ready\n"
    if stop["group"]:
        os.killpg(run.pid, stop["signal"])
    else:
        os.kill(run.pid, stop["signal"])
    gone = wait_until(lambda: not processes_in_session(run.pid), stop["within"])
    assert gone, processes_in_session(run.pid)
    assert run.wait(timeout=1) != 0
    assert made_machine.lock_is_free()


# Each would put the root, its lock or what is deleted elsewhere than in the cache,
# or is no suite's name.
BAD_SUITES = {
    "parent folder": "../standin",
    "only dots": "..",
    "a slash": "standin/x",
    "absolute": "/tmp/standin",
    "capitals": "Trixie",
    "option-like": "-standin",
    "a dot": "standin.new",
    "empty": "",
}


@pytest.mark.parametrize("suite", BAD_SUITES.values(), ids=BAD_SUITES.keys())
def test_a_suite_that_is_not_a_plain_name_is_refused_before_anything_is_made(machine, suite):
    done = machine.run("true", suite=suite)
    assert (done.returncode, done.stderr) == (
        2, f"debian-root: '{suite}' is not a Debian suite name (such as bookworm or trixie)\n")
    assert not machine.cache.exists()


def test_pruning_keeps_the_two_roots_used_last_and_only_touches_this_suite(machine):
    machine.cache.mkdir()
    # Each root's lock, with the time the root was last used.
    names = {
        "newer": (f"{SUITE}-00000000000000a2", 3000),
        "older": (f"{SUITE}-00000000000000a1", 2000),
        "oldest": (f"{SUITE}-00000000000000a0", 1000),
        "another suite with this prefix": (f"{SUITE}-backports-00000000000000b0", 500),
        "not a key": (f"{SUITE}-old", 500),
    }
    for name, used in names.values():
        (machine.cache / name).mkdir()
        lock = machine.cache / f"{name}.lock"
        lock.write_text("")
        os.utime(lock, (used, used))
    names = {row: name for row, (name, _) in names.items()}

    done = machine.run("true")

    assert done.returncode == 0, done.stderr
    made = [r for r in machine.roots() if r not in names.values()]
    assert len(made) == 1
    assert machine.roots() == sorted([*made, names["newer"], names["another suite with this prefix"],
                                      names["not a key"]])


@pytest.fixture
def host_folder(tmp_path):
    """A folder of the host with two files that no run may delete."""
    folder = tmp_path / "host-shm"
    folder.mkdir()
    for name in ["one", "two"]:
        (folder / name).write_text(name)
    return folder


def host_files(folder):
    return sorted(p.name for p in folder.iterdir())


def start_binding_builder(machine, host_folder):
    """A run whose builder has bound the host folder into the new root and waits."""
    machine.make_builder("bind", str(host_folder))
    run = machine.start("true", stderr=subprocess.PIPE)
    for line in run.stderr:
        if line == "stand-in builder: bound\n":
            return run
    pytest.fail("the builder never bound the folder")


# What stops a run while its root is being made: the builder killed alone (the
# OOM killer), or a signal to the script or its process group.
BUILD_STOPS = {
    "builder killed": {"signal": signal.SIGKILL, "to": "builder"},
    "SIGTERM to the script": {"signal": signal.SIGTERM, "to": "script"},
    "SIGKILL to the script": {"signal": signal.SIGKILL, "to": "script"},
    "Ctrl-C": {"signal": signal.SIGINT, "to": "group"},
}


@pytest.mark.parametrize("stop", BUILD_STOPS.values(), ids=BUILD_STOPS.keys())
def test_a_run_stopped_while_the_root_is_made_leaves_no_mount_and_no_process(machine, host_folder, stop):
    run = start_binding_builder(machine, host_folder)
    if stop["to"] == "builder":
        # The builder says it has bound the folder just before it becomes
        # "sleep 600": wait for that, or the shell it still is may be listed.
        def builder():
            return [int(p.split()[0]) for p in processes_in_session(run.pid) if p.split()[1:] == ["sleep", "600"]]
        assert wait_until(builder, 3), processes_in_session(run.pid)
        os.kill(builder()[0], stop["signal"])
    elif stop["to"] == "group":
        os.killpg(run.pid, stop["signal"])
    else:
        os.kill(run.pid, stop["signal"])
    assert wait_until(lambda: not processes_in_session(run.pid), 3), processes_in_session(run.pid)
    assert run.wait(timeout=1) != 0
    assert mounts_under(machine.cache) == []
    assert machine.lock_is_free()
    assert host_files(host_folder) == ["one", "two"]


def test_the_run_after_a_killed_builder_makes_the_root_and_keeps_the_host_files(machine, host_folder):
    run = start_binding_builder(machine, host_folder)
    os.kill(run.pid, signal.SIGKILL)
    assert wait_until(lambda: not processes_in_session(run.pid), 3), processes_in_session(run.pid)

    machine.restore_builder()
    done = machine.run("true")

    assert done.returncode == 0, done.stderr
    assert host_files(host_folder) == ["one", "two"]


def test_nothing_is_deleted_through_a_mount_left_in_a_half_made_root(machine, host_folder):
    machine.make_builder("fail")
    assert machine.run("true").returncode != 0
    [half_made] = machine.cache.glob(f"{SUITE}-*.new")
    # What a killed builder of an older version of the script left on the host.
    (half_made / "dev" / "shm").mkdir(parents=True)
    shm = half_made / "dev" / "shm"
    subprocess.run(["mount", "--bind", str(host_folder), str(shm)], check=True)
    machine.restore_builder()

    done = machine.run("true")

    assert done.returncode != 0
    assert f"debian-root: not deleting {half_made}: something is mounted below it:\n  {shm}\n" in done.stderr
    assert host_files(host_folder) == ["one", "two"]
