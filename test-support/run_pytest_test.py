"""run_pytest.py, the runner of the pytest entries: the status each kind of
run ends with, the skip reasons in its output, and what CTest shows for it
under the entries' own registration."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from run_pytest import SKIPPED

RUNNER = Path(__file__).resolve().parent / "run_pytest.py"

# The arguments vesk_pytest passes before the file.
ARGUMENTS = ["-q", "-rfEs", "-p", "no:cacheprovider"]

EXAMPLES = {
    "all_skipped": """
        import pytest

        @pytest.fixture
        def machine():
            pytest.skip("no machine here")

        @pytest.mark.skip(reason="no widget here")
        def test_marked():
            pass

        def test_skips_itself():
            pytest.skip("no gadget here")

        def test_needs_machine(machine):
            pass
        """,
    "module_skipped": """
        import pytest

        pytest.skip("not on this system", allow_module_level=True)

        def test_never_collected():
            pass
        """,
    "one_ran": """
        import pytest

        def test_runs():
            pass

        def test_skips():
            pytest.skip("no gadget here")
        """,
    "one_failed": """
        import pytest

        def test_fails():
            assert False

        def test_skips():
            pytest.skip("no gadget here")
        """,
    "expected_failure": """
        import pytest

        @pytest.mark.xfail(reason="known fault", strict=True)
        def test_known_fault():
            assert False
        """,
    "no_tests": """
        HELPER = 1
        """,
    "broken": """
        import no_such_module_anywhere
        """,
}


def write_example(directory, name):
    path = directory / f"{name}_test.py"
    path.write_text(textwrap.dedent(EXAMPLES[name]))
    return path


def run(directory, name, *extra):
    path = write_example(directory, name)
    return subprocess.run(
        [sys.executable, str(RUNNER), *ARGUMENTS, *extra, str(path)],
        cwd=directory,
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.mark.parametrize(
    "name, extra, status, lines",
    [
        pytest.param(
            "all_skipped",
            [],
            SKIPPED,
            [
                "SKIPPED [1] all_skipped_test.py:15: no machine here",
                "SKIPPED [1] all_skipped_test.py:8: no widget here",
                "SKIPPED [1] all_skipped_test.py:13: no gadget here",
                f"run_pytest: nothing ran, 3 skipped; exit status {SKIPPED} (skipped)",
            ],
            id="every test skipped: skipped, with the reasons",
        ),
        pytest.param(
            "module_skipped",
            [],
            SKIPPED,
            [
                "SKIPPED [1] module_skipped_test.py:4: not on this system",
                f"run_pytest: nothing ran, 1 skipped; exit status {SKIPPED} (skipped)",
            ],
            id="a module that skips itself: skipped",
        ),
        pytest.param(
            "one_ran",
            [],
            0,
            ["SKIPPED [1] one_ran_test.py:8: no gadget here"],
            id="one ran, one skipped: passed, the skip still listed",
        ),
        pytest.param("one_failed", [], 1, [], id="one failed, one skipped: failed"),
        pytest.param("expected_failure", [], 0, [], id="an expected failure ran: passed"),
        pytest.param("no_tests", [], 5, [], id="nothing collected: pytest's 5"),
        pytest.param(
            "one_ran", ["-k", "no_such_test"], 5, [], id="a selection matching nothing: 5"
        ),
        pytest.param("broken", [], 2, [], id="a file that does not import: pytest's 2"),
    ],
)
def test_status_and_reasons(tmp_path, name, extra, status, lines):
    done = run(tmp_path, name, *extra)
    output = done.stdout.splitlines()
    assert done.returncode == status, done.stdout + done.stderr
    for line in lines:
        assert line in output, done.stdout
    if status != SKIPPED:
        assert not any(line.startswith("run_pytest:") for line in output), done.stdout


def registration(ctest_file, name):
    """The add_test and set_tests_properties lines of one entry."""
    quoted = f"[=[{name}]=]"
    lines = [
        line
        for line in Path(ctest_file).read_text().splitlines()
        if line.startswith((f"add_test({quoted} ", f"set_tests_properties({quoted} "))
    ]
    assert len(lines) == 2, f"{name} is not registered once in {ctest_file}"
    return lines


def test_ctest_shows_skipped_skipped_and_nothing_collected_failed(tmp_path):
    """The examples run as CTest entries registered exactly like this file's
    own entry, so that the status and SKIP_RETURN_CODE that vesk_pytest sets
    are the ones tried."""
    ctest_file = os.environ.get("VESK_CTEST_FILE")
    if not ctest_file:
        pytest.skip("VESK_CTEST_FILE is set by the CTest entry support.run_pytest")
    own = registration(ctest_file, "support.run_pytest")
    assert f'SKIP_RETURN_CODE "{SKIPPED}"' in own[1]
    this_file = str(Path(__file__).resolve())
    assert own[0].endswith(f' "{this_file}")'), own[0]

    entries = []
    for name in ["all_skipped", "module_skipped", "one_ran", "no_tests", "one_failed"]:
        path = write_example(tmp_path, name)
        for line in own:
            entries.append(
                line.replace("[=[support.run_pytest]=]", f"[=[{name}]=]").replace(
                    this_file, str(path)
                )
            )
    (tmp_path / "CTestTestfile.cmake").write_text("\n".join(entries) + "\n")
    done = subprocess.run(
        ["ctest", "--test-dir", str(tmp_path)], capture_output=True, text=True, timeout=300
    )
    shown = dict(re.findall(r"Test +#\d+: (\w+) \.+ *(?:\*\*\*)?(\w+)", done.stdout))
    assert shown == {
        "all_skipped": "Skipped",
        "module_skipped": "Skipped",
        "one_ran": "Passed",
        "no_tests": "Failed",
        "one_failed": "Failed",
    }, done.stdout
