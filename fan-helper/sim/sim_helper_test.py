"""vesk-smc-sim helper as a process: the fan helper's lines, statuses and
driver traffic against a simulated machine, including injected faults."""

import json
import os
import random
import shutil
import subprocess
import tempfile
import time

import pytest

import mount_namespace

from stalled_terminal import StalledTerminal

SIM = os.environ["VESK_SMC_SIM"]
USAGE = "usage: privileged-helper fan <-1|0|1|2|3> <auto|500-20000>\n"
BUSY = "fan_busy: another fan change is in progress; refresh before trying again\n"


def as_root(argv):
    # The helper insists on root; a developer without it runs in a user
    # namespace where they are root.
    return argv if os.geteuid() == 0 else ["unshare", "-r", *argv]


class Machine:
    def __init__(self, path, *init_options):
        self.dir = str(path)
        done = subprocess.run(as_root([SIM, "init", self.dir, *init_options]),
                              capture_output=True, text=True, check=True)
        assert done.stderr == ""

    # --- shaping the machine -------------------------------------------
    def _edit(self, change):
        path = os.path.join(self.dir, "machine.json")
        with open(path) as f:
            state = json.load(f)
        change(state)
        with open(path, "w") as f:
            json.dump(state, f, indent=2)

    def set_key(self, key, value):
        self._edit(lambda state: state["keys"][key].update(value=value))

    def declare(self, **fault):
        self._edit(lambda state: state["faults"].append(fault))

    def manual(self, fan, target):
        self.set_key(f"F{fan}Md", 1)
        self.set_key(f"F{fan}Tg", target)

    # --- running and looking ---------------------------------------------
    def argv(self, *args):
        return as_root([SIM, "helper", self.dir, *args])

    def helper(self, *args):
        return subprocess.run(self.argv(*args), capture_output=True, text=True, timeout=60)

    def change(self, *args):
        return self.helper("privileged-helper", "fan", *args)

    def show(self):
        done = subprocess.run(as_root([SIM, "show", self.dir]), capture_output=True, text=True,
                              check=True)
        return done.stdout

    def key(self, key):
        with open(os.path.join(self.dir, "machine.json")) as f:
            return json.load(f)["keys"][key]["value"]

    def log(self):
        with open(os.path.join(self.dir, "smc.log")) as f:
            return f.read().splitlines()

    def writes(self):
        return [line for line in self.log() if line.startswith("write ")]


@pytest.fixture
def machine(tmp_path):
    return Machine(tmp_path / "mac")


def expect(done, line, status):
    assert (done.stdout, done.returncode, done.stderr) == (line + "\n", status, "")


# ---------------------------------------------------------------------------
# Success


def test_fresh_machine_shows_two_automatic_fans(machine):
    assert machine.show() == (
        "fans: 2\n"
        "fan 0: mode=0 (automatic) target=1800 actual=1800 min=1200 max=6000\n"
        "fan 1: mode=0 (automatic) target=1900 actual=1900 min=1300 max=6200\n"
        "faults: 0\n")
    assert machine.log() == []


def test_one_fan_goes_manual_then_back_to_automatic(machine):
    expect(machine.change("0", "2400"), "fan 0 target applied: 2400 RPM", 0)
    assert machine.writes() == ["write F0Md result=0x00 data=01",
                                "write F0Tg result=0x00 data=2580"]
    assert "fan 0: mode=1 (manual) target=2400" in machine.show()

    expect(machine.change("0", "auto"), "fan 0 returned to automatic", 0)
    assert machine.writes()[2:] == ["write F0Md result=0x00 data=00"]
    assert machine.key("F0Md") == 0


def test_all_fans_are_written_in_order_at_the_clamped_target(machine):
    expect(machine.change("-1", "20000"), "all fans target applied: 6000 RPM", 0)
    assert machine.writes() == ["write F0Md result=0x00 data=01",
                                "write F0Tg result=0x00 data=5dc0",
                                "write F1Md result=0x00 data=01",
                                "write F1Tg result=0x00 data=5dc0"]


def test_float_speeds_go_out_little_endian(tmp_path):
    machine = Machine(tmp_path / "mac", "--fans", "1", "--speed-type", "flt")
    expect(machine.change("0", "2000"), "fan 0 target applied: 2000 RPM", 0)
    assert machine.writes()[-1] == "write F0Tg result=0x00 data=0000fa44"
    assert machine.key("F0Tg") == 2000


def test_a_manual_fan_only_gets_its_target_written(machine):
    machine.manual(0, 3000)
    expect(machine.change("0", "2500"), "fan 0 target applied: 2500 RPM", 0)
    assert machine.writes() == ["write F0Tg result=0x00 data=2710"]


def test_lagging_read_backs_are_waited_for(machine):
    machine.declare(kind="lag", key="F0Md", reads=3)
    machine.declare(kind="lag", key="F0Tg", reads=2)
    expect(machine.change("0", "3000"), "fan 0 target applied: 3000 RPM", 0)
    log = machine.log()
    after_mode_write = log[log.index("write F0Md result=0x00 data=01") + 1:]
    assert after_mode_write[:4] == ["read F0Md result=0x00 data=00"] * 3 + [
        "read F0Md result=0x00 data=01"]


def test_actual_speed_follows_the_target_over_reads(machine):
    machine.declare(kind="follow", rpm_per_read=100)
    expect(machine.change("1", "2500"), "fan 1 target applied: 2500 RPM", 0)
    # One run is too few reads to spin up all the way; the next one gets there.
    assert 1300 <= machine.key("F1Ac") < 2500
    expect(machine.change("1", "2500"), "fan 1 target applied: 2500 RPM", 0)
    assert machine.key("F1Ac") == 2500
    assert "fan 0: mode=0 (automatic) target=1800 actual=1200" in machine.show()


# ---------------------------------------------------------------------------
# Refusals: the line, the status, and not one write


def refusal_cases():
    def missing_key(m):
        m.declare(kind="missing", key="F1Mx")

    return [
        ("bad index", None, ["privileged-helper", "fan", "4", "auto"], USAGE.rstrip("\n"), 2),
        ("extra argument", None, ["privileged-helper", "fan", "0", "auto", "x"],
         USAGE.rstrip("\n"), 2),
        ("not the helper", None, ["helper", "fan", "0", "auto"], USAGE.rstrip("\n"), 2),
        ("lock file not root-only",
         lambda m: os.close(os.open(os.path.join(m.dir, "io.vesk.fan.lock"),
                                    os.O_CREAT | os.O_WRONLY, 0o644)),
         ["privileged-helper", "fan", "0", "2000"],
         "fan lock unavailable: lock file is not root-only; no writes performed", 3),
        ("no SMC service", lambda m: m.declare(kind="unavailable"),
         ["privileged-helper", "fan", "0", "2000"],
         "stage=open key=AppleSMC; no writes performed", 3),
        ("SMC open refused", lambda m: m.declare(kind="unavailable", code="0xe00002c1"),
         ["privileged-helper", "fan", "0", "2000"],
         "stage=open key=AppleSMC iokit=0xe00002c1; no writes performed", 3),
        ("no such fan", None, ["privileged-helper", "fan", "3", "2000"],
         "fan index does not exist; no writes performed", 4),
        ("system-managed fan", lambda m: m.set_key("F0Md", 3),
         ["privileged-helper", "fan", "0", "2000"],
         "system-managed or unknown fan mode; no writes performed", 4),
        ("bad previous target", lambda m: m.manual(0, 400),
         ["privileged-helper", "fan", "0", "2000"],
         "invalid previous fan target; no writes performed", 4),
        ("no common range", lambda m: (m.set_key("F1Mn", 6500), m.set_key("F1Mx", 7000)),
         ["privileged-helper", "fan", "-1", "3000"],
         "no common fan RPM range; no writes performed", 4),
        ("unreadable key", missing_key, ["privileged-helper", "fan", "0", "2000"],
         "stage=key-info key=F1Mx iokit=0x00000000 smcResult=0x84; no writes performed", 4),
        ("no fans", lambda m: m.set_key("FNum", 0),
         ["privileged-helper", "fan", "0", "2000"],
         "incomplete fan data; no writes performed", 4),
        ("maximum below 500", lambda m: m.set_key("F1Mx", 400),
         ["privileged-helper", "fan", "0", "2000"],
         "incomplete fan data; no writes performed", 4),
        ("more fans counted than present", lambda m: m.set_key("FNum", 5),
         ["privileged-helper", "fan", "0", "2000"],
         "stage=key-info key=F2Ac iokit=0x00000000 smcResult=0x84; no writes performed", 4),
        ("undecodable count", lambda m: m.declare(kind="type", key="FNum", type="ch8*", size=1),
         ["privileged-helper", "fan", "0", "2000"],
         "stage=decode key=FNum bytes=1; no writes performed", 4),
    ]


@pytest.mark.parametrize("name,prepare,args,line,status", refusal_cases(),
                         ids=[case[0] for case in refusal_cases()])
def test_refusals_write_nothing(machine, name, prepare, args, line, status):
    if prepare:
        prepare(machine)
    before = machine.show()
    expect(machine.helper(*args), line, status)
    assert machine.writes() == []
    assert machine.show() == before
    if status in (2, 3):
        assert machine.log() == []  # the SMC was never even opened


def test_without_root_the_helper_refuses_before_anything_else():
    if os.geteuid() != 0:
        pytest.skip("needs root to drop to another user")
    top = tempfile.mkdtemp()
    try:
        os.chmod(top, 0o755)
        machine = Machine(os.path.join(top, "mac"))
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        done = subprocess.run(nobody + [SIM, "helper", machine.dir, "privileged-helper", "fan",
                                        "0", "2000"], capture_output=True, text=True, timeout=60)
        expect(done, "fan helper requires root; no writes performed", 3)
        done = subprocess.run(nobody + [SIM, "helper", machine.dir, "privileged-helper", "fan",
                                        "0", "2"], capture_output=True, text=True, timeout=60)
        expect(done, USAGE.rstrip("\n"), 2)
        assert machine.log() == []
        assert not os.path.exists(os.path.join(machine.dir, "io.vesk.fan.lock"))
    finally:
        shutil.rmtree(top)


# ---------------------------------------------------------------------------
# Failures after a write: rollback and automatic recovery


def test_refused_target_write_is_rolled_back(machine):
    machine.declare(kind="result", key="F0Tg", command="write", result="0x82", times="once")
    expect(machine.change("0", "2000"),
           "F0 target failed: stage=write key=F0Tg iokit=0x00000000 smcResult=0x82; rollback=ok", 4)
    assert machine.writes() == ["write F0Md result=0x00 data=01",
                                "write F0Tg result=0x82 data=1f40",
                                "write F0Md result=0x00 data=00"]
    assert "fan 0: mode=0 (automatic) target=1800" in machine.show()
    assert '"times": 0' in open(os.path.join(machine.dir, "machine.json")).read()


def test_mode_taken_by_the_system_after_a_write_is_left_alone(machine):
    machine.declare(kind="mode-after-write", key="F0Tg", mode=3, times="once")
    expect(machine.change("0", "2000"),
           "F0 readback failed: stage=mode-changed key=F0Md expected=1 observed=3; "
           "no unsupported-mode writes; rollback=ok", 4)
    assert machine.writes() == ["write F0Md result=0x00 data=01",
                                "write F0Tg result=0x00 data=1f40"]


def test_failed_rollback_falls_back_to_automatic_control(machine):
    machine.manual(0, 3000)
    machine.manual(1, 3000)
    machine.declare(kind="refuse-write", key="F1Tg", result="0x82")
    expect(machine.change("-1", "2000"),
           "F1 target failed: stage=write key=F1Tg iokit=0x00000000 smcResult=0x82; "
           "rollback=failed; automatic-recovery=ok", 4)
    assert machine.writes() == ["write F0Tg result=0x00 data=1f40",
                                "write F1Tg result=0x82 data=1f40",
                                "write F1Tg result=0x82 data=2ee0",
                                "write F0Tg result=0x00 data=2ee0",
                                "write F0Md result=0x00 data=00",
                                "write F1Md result=0x00 data=00"]
    assert (machine.key("F0Md"), machine.key("F1Md")) == (0, 0)


def test_short_reply_and_driver_return_code(machine):
    # A mode that cannot be read is an unknown mode: refused, never written.
    machine.declare(kind="reply-length", key="F0Md", command="read", length=76, times=1)
    expect(machine.change("0", "2000"), "system-managed or unknown fan mode; no writes performed", 4)
    assert "read F0Md result=0x00 data=00 length=76" in machine.log()
    assert machine.writes() == []
    machine.declare(kind="return", key="F0Tg", command="write", code="0xe00002c1", times=1)
    expect(machine.change("0", "2000"),
           "F0 target failed: stage=write key=F0Tg iokit=0xe00002c1 smcResult=0x00; rollback=ok", 4)
    assert machine.writes()[-1] == "write F0Md result=0x00 data=00"


# ---------------------------------------------------------------------------
# Two runs at once


def fill(descriptor):
    """Writes to a non-blocking `descriptor` until it takes no more; the bytes written."""
    filled = 0
    try:
        while True:
            filled += os.write(descriptor, b"x" * 4096)
    except BlockingIOError:
        pass
    return filled


def full_pipe():
    """A pipe filled to capacity, as a host that never reads leaves it: (read end, write end,
    bytes in it)."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    filled = fill(write_end)
    os.set_blocking(write_end, True)
    return read_end, write_end, filled


def lock_is_held(path):
    """Whether some process holds a flock on the file at `path`, without taking it (a probe that
    took the lock could make the run it watches busy)."""
    if not os.path.exists(path):
        return False
    inode = os.stat(path).st_ino
    with open("/proc/locks") as locks:
        return any(line.split()[1] == "FLOCK" and int(line.split()[5].split(":")[2]) == inode
                   for line in locks)


def test_second_run_is_busy_while_the_first_holds_the_lock(machine):
    # The first run's log is a FIFO that the test has filled, so the first run stops at its
    # first driver call, with the SMC open and the lock held, until the test reads: no timing.
    log = os.path.join(machine.dir, "smc.log")
    os.remove(log)
    os.mkfifo(log)
    reader = os.open(log, os.O_RDONLY | os.O_NONBLOCK)
    filler_end = os.open(log, os.O_WRONLY | os.O_NONBLOCK)
    filled = fill(filler_end)
    first = subprocess.Popen(machine.argv("privileged-helper", "fan", "-1", "3000"),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while not lock_is_held(os.path.join(machine.dir, "io.vesk.fan.lock")):
            assert first.poll() is None, "the first run ended before taking the lock"
            assert time.monotonic() < deadline, "the first run never took the lock"
            time.sleep(0.01)
        expect(machine.change("1", "4000"), BUSY.rstrip("\n"), 75)
    finally:
        os.close(filler_end)
        os.set_blocking(reader, True)
        with os.fdopen(reader, "rb") as fifo:
            traffic = fifo.read()  # until the first run closes the log
        out, err = first.communicate(timeout=60)
    assert (out, err, first.returncode) == (b"all fans target applied: 3000 RPM\n", b"", 0)
    lines = traffic[filled:].decode().splitlines()
    assert [line for line in lines if line.startswith("write ")] == [
        "write F0Md result=0x00 data=01",
        "write F0Tg result=0x00 data=2ee0",
        "write F1Md result=0x00 data=01",
        "write F1Tg result=0x00 data=2ee0"]
    # The busy run never reached the SMC: one inventory, the first run's.
    assert lines.count("read FNum result=0x00 data=02") == 1


# ---------------------------------------------------------------------------
# A host that does not read, or cannot be written to

# A change never takes much more than 12 s, and the line waits at most 1 s more; the rest is
# room for a loaded machine. Only a run that waits on its host without bound misses it.
RUN_BOUND = 12 + 1 + 10


def test_a_full_output_pipe_nobody_reads_holds_neither_the_run_nor_the_lock(machine):
    read_end, write_end, filled = full_pipe()
    try:
        first = subprocess.Popen(machine.argv("privileged-helper", "fan", "-1", "3000"),
                                 stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)
        err = first.communicate(timeout=RUN_BOUND)[1]
        # The change is kept although its line never left.
        assert (first.returncode, err) == (0, b"")
        assert "fan 0: mode=1 (manual) target=3000" in machine.show()
        expect(machine.change("0", "auto"), "fan 0 returned to automatic", 0)
    finally:
        os.set_blocking(read_end, False)
        with os.fdopen(read_end, "rb") as pipe:
            assert pipe.read() == b"x" * filled


@pytest.mark.parametrize("little_room", [False, True],
                         ids=["full terminal", "terminal with room for a line"])
def test_a_terminal_that_stopped_reading_holds_neither_the_run_nor_the_lock(machine, little_room):
    terminal = StalledTerminal(little_room)
    try:
        started = time.monotonic()
        done = subprocess.run(machine.argv("privileged-helper", "fan", "-1", "3000"),
                              stdout=terminal.terminal, stderr=subprocess.PIPE, timeout=60)
        seconds = time.monotonic() - started
        got = terminal.received()
    finally:
        terminal.close()
    assert (done.returncode, done.stderr) == (0, b"")
    assert seconds < RUN_BOUND
    # Whole, as a terminal shows a line, where it fits; not at all where nothing does.
    assert got == (b"all fans target applied: 3000 RPM\r\n" if little_room else b"")
    assert "fan 1: mode=1 (manual) target=3000" in machine.show()
    expect(machine.change("0", "auto"), "fan 0 returned to automatic", 0)


@pytest.mark.parametrize("stdout", ["full", "closed"])
def test_output_that_cannot_be_written_leaves_the_status_and_the_machine(machine, stdout):
    machine.declare(kind="refuse-write", key="F1Tg", result="0x82")
    with open("/dev/full", "wb") as full:
        def run(*args):
            return subprocess.run(
                machine.argv("privileged-helper", "fan", *args), stderr=subprocess.PIPE,
                timeout=60, stdout=full if stdout == "full" else None,
                preexec_fn=(lambda: os.close(1)) if stdout == "closed" else None)
        assert [(done.returncode, done.stderr) for done in (run("0", "2400"), run("1", "2400"))] \
            == [(0, b""), (4, b"")]
    assert "fan 0: mode=1 (manual) target=2400" in machine.show()
    assert "fan 1: mode=0 (automatic) target=1900" in machine.show()


# ---------------------------------------------------------------------------
# A run killed mid-change

KILL_ENV = "VESK_TEST_KILL_SEQUENCE"


def accepted_values(machine, log):
    """Each written key's value as the log's last accepted write of it left it."""
    with open(os.path.join(machine.dir, "machine.json")) as f:
        types = {name: key["type"] for name, key in json.load(f)["keys"].items()}
    values = {}
    for line in log:
        word, key, result, data = (line.split() + [""])[:4]
        if word == "write" and result == "result=0x00":
            raw = int(data.removeprefix("data="), 16)
            values[key] = raw / 4 if types[key] == "fpe2" else raw
    return values


def test_a_killed_run_leaves_what_its_accepted_writes_left(tmp_path):
    # Read-backs lag, so the change takes long enough to be killed at any step of it. The kill
    # points follow from one number, printed on failure; VESK_TEST_KILL_SEQUENCE replays it.
    sequence = int(os.environ.get(KILL_ENV, random.randrange(2**32)))
    lag = [dict(kind="lag", key=f"F{n}{k}", reads=3) for n in (0, 1) for k in ("Md", "Tg")]

    whole = Machine(tmp_path / "whole")
    for fault in lag:
        whole.declare(**fault)
    expect(whole.change("-1", "3000"), "all fans target applied: 3000 RPM", 0)
    full_log = whole.log()
    # Right after each accepted write shows in the log, and at random lines.
    points = [i + 1 for i, line in enumerate(full_log) if line.startswith("write ")]
    points += random.Random(sequence).sample(range(1, len(full_log)), 4)

    for run, point in enumerate(points):
        where = f"kill after log line {point}; sequence {sequence} (set {KILL_ENV} to replay)"
        machine = Machine(tmp_path / f"killed{run}")
        for fault in lag:
            machine.declare(**fault)
        change = subprocess.Popen(machine.argv("privileged-helper", "fan", "-1", "3000"),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while len(machine.log()) < point and change.poll() is None:
            assert time.monotonic() < deadline, where
            time.sleep(0.002)
        change.kill()
        change.wait(timeout=60)
        shown = machine.show()

        # The next run finds the machine as the kill left it and writes nothing.
        expect(machine.change("3", "2000"), "fan index does not exist; no writes performed", 4)
        log = machine.log()
        assert log[:point] == full_log[:point], where
        kept = {key: machine.key(key) for key in accepted_values(machine, log)}
        assert kept == accepted_values(machine, log), where
        assert machine.show() == shown, where
        if "write F0Md result=0x00 data=01" in log:
            assert "fan 0: mode=1 (manual)" in shown, where
        assert [name for name in os.listdir(machine.dir) if name.startswith(".")] == [], where
        expect(machine.change("-1", "auto"), "all fans returned to automatic", 0)


@pytest.mark.parametrize("log_has_line", [False, True], ids=["line missing", "line present"])
def test_next_run_finishes_what_a_killed_save_left(machine, log_has_line):
    # As a run killed between saving a write and logging it leaves the directory (and one killed
    # mid-save, and one of an earlier version's randomly named temporary files).
    line = "write F0Md result=0x00 data=01"
    with open(os.path.join(machine.dir, "smc.log"), "a") as log:
        log.write("key-info F0Md result=0x00\n")
    size = os.path.getsize(os.path.join(machine.dir, "smc.log"))
    if log_has_line:
        with open(os.path.join(machine.dir, "smc.log"), "a") as log:
            log.write(line + "\n")
    machine.set_key("F0Md", 1)
    machine._edit(lambda state: state.update(unlogged={"log_size": size, "line": line}))
    for leftover in (".machine.json.tmp", ".machine.json.k3Q9zX"):
        with open(os.path.join(machine.dir, leftover), "w") as f:
            f.write("{")

    expect(machine.change("3", "2000"), "fan index does not exist; no writes performed", 4)
    assert machine.log()[:3] == ["key-info F0Md result=0x00", line, "key-info FNum result=0x00"]
    assert sorted(os.listdir(machine.dir)) == ["io.vesk.fan.lock", "machine.json", "smc.log"]
    with open(os.path.join(machine.dir, "machine.json")) as f:
        assert "unlogged" not in json.load(f)
    assert "fan 0: mode=1 (manual)" in machine.show()


# ---------------------------------------------------------------------------
# The tool itself


def test_broken_machine_file_is_reported_before_the_helper_runs(machine):
    with open(os.path.join(machine.dir, "machine.json"), "w") as f:
        f.write('{"keys": {}, "faults": [{"kind": "explode"}]}')
    done = machine.change("0", "2000")
    assert (done.stdout, done.returncode) == ("", 1)
    assert done.stderr == (f"vesk-smc-sim: {machine.dir}/machine.json: "
                           'faults[0]: unknown kind "explode"\n')


def test_log_is_never_written_through_a_symbolic_link(machine, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    os.remove(os.path.join(machine.dir, "smc.log"))
    os.symlink(victim, os.path.join(machine.dir, "smc.log"))
    done = machine.change("0", "2000")
    assert done.returncode == 0
    assert "smc.log" in done.stderr
    assert victim.read_text() == "precious\n"


# Runs inside a private mount namespace: a small tmpfs at $1, a machine in it,
# then every free block taken before the helper runs.
FULL_DISK_RUN = """
mount -t tmpfs -o size=256k tmpfs "$1" || exit 99
"$2" init "$1/mac" >/dev/null || exit 98
cat /dev/zero > "$1/filler" 2>/dev/null
exec "$2" helper "$1/mac" privileged-helper fan 0 2400
"""


def test_a_full_disk_reports_every_problem_once(tmp_path):
    # Not root: as root of a user namespace, as the helper runs everywhere else here.
    user_namespace = os.geteuid() != 0
    problem = mount_namespace.problem(user_namespace)
    if problem:
        pytest.skip(problem)
    done = subprocess.run([*mount_namespace.entry(user_namespace), "sh", "-c", FULL_DISK_RUN, "sh",
                           str(tmp_path), SIM],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode not in (99, 98), f"setting up the full disk failed: {done.stderr}"
    # The change itself happened in memory; neither the log nor the machine
    # could be written, and each of the two is reported, once.
    assert (done.stdout, done.returncode) == ("fan 0 target applied: 2400 RPM\n", 0)
    assert done.stderr == (f"vesk-smc-sim: {tmp_path}/mac/smc.log: No space left on device\n"
                           f"vesk-smc-sim: {tmp_path}/mac/machine.json: "
                           "No space left on device (os error 28)\n")


def test_problems_reported_to_a_full_stderr_nobody_reads_hold_the_run_once(tmp_path):
    namespace = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-r", "-m"]
    read_end, write_end, filled = full_pipe()
    try:
        started = time.monotonic()
        done = subprocess.run([*namespace, "sh", "-c", FULL_DISK_RUN, "sh", str(tmp_path), SIM],
                              stdout=subprocess.PIPE, stderr=write_end, text=True,
                              timeout=RUN_BOUND)
        seconds = time.monotonic() - started
    finally:
        os.close(write_end)
        os.set_blocking(read_end, False)
        with os.fdopen(read_end, "rb") as pipe:
            got = pipe.read()
    if done.returncode in (99, 98):
        pytest.skip("cannot mount a small tmpfs in a mount namespace here")
    assert (done.stdout, done.returncode) == ("fan 0 target applied: 2400 RPM\n", 0)
    # Both problems shared the one bound, and neither line went in part.
    assert seconds < RUN_BOUND
    assert got == b"x" * filled


def test_closed_standard_output_never_reaches_the_lock_file(machine):
    done = subprocess.run(machine.argv("privileged-helper", "fan", "0", "2400"),
                          stderr=subprocess.PIPE, text=True, timeout=60,
                          preexec_fn=lambda: os.close(1))
    assert (done.returncode, done.stderr) == (0, "")
    assert os.path.getsize(os.path.join(machine.dir, "io.vesk.fan.lock")) == 0
    assert machine.key("F0Tg") == 2400


def test_a_reader_that_went_away_does_not_lose_the_machine(machine):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run(machine.argv("privileged-helper", "fan", "0", "2400"),
                              stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=60)
    finally:
        os.close(write_end)
    assert (done.returncode, done.stderr) == (0, "")
    assert machine.writes()[-1] == "write F0Tg result=0x00 data=2580"
    assert (machine.key("F0Md"), machine.key("F0Tg")) == (1, 2400)


def test_show_lists_at_most_four_fans_whatever_the_count_says(machine):
    machine.set_key("FNum", 1e300)
    lines = machine.show().splitlines()
    assert [line.split(":")[0] for line in lines] == [
        "fans", "fan 0", "fan 1", "fan 2", "fan 3", "faults"]
    assert lines[3] == "fan 2: mode=missing target=missing actual=missing min=missing max=missing"


def test_init_keeps_an_existing_machine(machine):
    machine.set_key("F0Tg", 2222)
    done = subprocess.run(as_root([SIM, "init", machine.dir]), capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stderr == f"vesk-smc-sim: {machine.dir} already holds a machine\n"
    assert machine.key("F0Tg") == 2222


# ---------------------------------------------------------------------------
# The same machine through a Linux driver's files (--driver)


def driver_change(machine, driver, *args, options=()):
    return subprocess.run(as_root([SIM, "helper", "--driver", driver, *options, machine.dir,
                                   "privileged-helper", "fan", *args]),
                          capture_output=True, text=True, timeout=60)


APPLESMC_WRITES = ["fan1_manual data=1", "fan1_output data=2400", "fan1_manual data=0"]
# The automatic command hands macsmc_hwmon the fan's own target first.
MACSMC_WRITES = ["fan1_target data=2400", "fan1_target data=2400", "fan1_target data=0"]
# Each face's fan directory, as the log names it: the real path, links resolved.
DRIVER_WRITES = {
    "applesmc": ("devices/platform/applesmc.768", APPLESMC_WRITES),
    "applesmc-hwmon": ("devices/platform/applesmc.768/hwmon/hwmon2",
                       ["pwm1_enable data=1", "fan1_target data=2400", "pwm1_enable data=2"]),
    "applesmc-t2": ("devices/LNXSYSTM:00/LNXSYBUS:00/PNP0A08:00/device:1d/APP0001:00",
                    APPLESMC_WRITES),
    "macsmc": ("devices/platform/soc/23e400000.smc/macsmc_hwmon/hwmon/hwmon0", MACSMC_WRITES),
    "macsmc-acpi": ("devices/platform/APP0001:00/macsmc_hwmon/hwmon/hwmon2", MACSMC_WRITES),
}


@pytest.mark.parametrize("driver", list(DRIVER_WRITES))
def test_each_driver_changes_the_same_machine(machine, driver):
    directory, writes = DRIVER_WRITES[driver]
    expect(driver_change(machine, driver, "0", "2400"), "fan 0 target applied: 2400 RPM", 0)
    assert (machine.key("F0Md"), machine.key("F0Tg")) == (1, 2400)
    expect(driver_change(machine, driver, "0", "auto"), "fan 0 returned to automatic", 0)
    assert machine.key("F0Md") == 0
    assert machine.writes() == [f"write {directory}/{write}" for write in writes]


@pytest.mark.parametrize("driver, fault, line", [
    ("applesmc", {"kind": "refuse-write", "key": "F1Tg"},
     "F1 target failed: stage=write key=F1Tg file=fan2_output errno=22 (Invalid argument); "
     "rollback=ok"),
    ("applesmc-hwmon", {"kind": "result", "key": "F1Tg", "command": "write", "result": "0x82"},
     "F1 target failed: stage=write key=F1Tg file=fan2_target errno=5 (Input/output error); "
     "rollback=ok"),
    ("macsmc", {"kind": "refuse-write", "key": "F1Tg", "times": "once"},
     "F1 target failed: stage=write key=F1Tg file=fan2_target errno=22 (Invalid argument); "
     "rollback=ok"),
])
def test_driver_errors_reach_the_line_and_are_rolled_back(machine, driver, fault, line):
    machine.declare(**fault)
    expect(driver_change(machine, driver, "-1", "3000"), line, 4)
    assert (machine.key("F0Md"), machine.key("F1Md")) == (0, 0)


@pytest.mark.parametrize("driver", ["macsmc", "macsmc-acpi"])
def test_a_stale_driver_flag_still_ends_under_automatic_control(machine, driver):
    # Both fans left manual, then the module reloaded: its flags say automatic.
    machine.manual(0, 3000)
    machine.manual(1, 4000)
    expect(driver_change(machine, driver, "-1", "auto", options=["--stale-flag"]),
           "all fans returned to automatic", 0)
    assert (machine.key("F0Md"), machine.key("F1Md")) == (0, 0)
    directory = DRIVER_WRITES[driver][0]
    assert machine.writes() == [f"write {directory}/{write}" for write in [
        "fan1_target data=3000", "fan1_target data=0",
        "fan2_target data=4000", "fan2_target data=0"]]


@pytest.mark.parametrize("fan_control", ["off-0444", "off-0644"])
@pytest.mark.parametrize("request_", [("0", "2400"), ("-1", "auto")])
def test_fan_control_off_is_refused_before_any_write(machine, fan_control, request_):
    machine.manual(1, 3000)
    expect(driver_change(machine, "macsmc", *request_, options=["--fan-control", fan_control]),
           "stage=open key=AppleSMC driver=macsmc_hwmon fan_control=N; no writes performed", 3)
    assert machine.writes() == []
    assert (machine.key("F0Md"), machine.key("F1Md"), machine.key("F1Tg")) == (0, 1, 3000)


@pytest.mark.parametrize("options", [
    ["--driver", "applesmc", "--stale-flag"],
    ["--driver", "applesmc-hwmon", "--fan-control", "off-0444"],
    ["--stale-flag"],
    ["--driver", "macsmc", "--fan-control", "off"],
    ["--driver", "macsmc", "--driver", "macsmc"],
    ["--driver", "macsmc-t2"],
    ["--driver"],
])
def test_driver_options_that_do_not_fit_are_a_usage_error(machine, options):
    done = subprocess.run(as_root([SIM, "helper", *options, machine.dir,
                                   "privileged-helper", "fan", "0", "auto"]),
                          capture_output=True, text=True, timeout=60)
    assert (done.stdout, done.returncode) == ("", 64)
    assert done.stderr.startswith("usage: vesk-smc-sim")
    assert machine.log() == []


def test_no_driver_files_on_a_machine_without_an_smc(machine):
    machine.declare(kind="unavailable")
    expect(driver_change(machine, "macsmc", "0", "2400"),
           "stage=open key=AppleSMC sysfs=/sys looked-for=devices/platform/applesmc.768/"
           "fan*_input,bus/acpi/devices/APP0001:00/fan*_input,class/hwmon/hwmon*/fan*_input "
           "hwmon-names=applesmc,macsmc_hwmon; no writes performed",
           3)
    assert machine.writes() == []
