"""Runs pytest for one CTest entry: run_pytest.py PYTEST-ARGUMENT...

CTest knows a run only by its exit status, and pytest exits 0 when every test
it collected was skipped, so an entry whose tests all skip (no root, no mount
namespace, no D-Bus here) would show as passed. This runs pytest with the same
arguments and exits SKIPPED instead when nothing ran and something was
skipped; vesk_pytest declares that status as the entry's SKIP_RETURN_CODE.
Every other status is pytest's own: in particular 5, nothing collected (a
selection that matches nothing, a file without tests), stays a failure.
"""

import os
import sys

import pytest

# The status of a run in which every collected test was skipped; the same
# number is the SKIP_RETURN_CODE in vesk_pytest (CMakeLists.txt).
SKIPPED = 77


class SkipStatus:
    """Counts the tests that ran and those that were skipped."""

    def __init__(self):
        self.ran = 0
        self.skipped = 0
        self.all_skipped = False

    def pytest_collectreport(self, report):
        # A module that skips itself (pytest.skip(allow_module_level=True))
        # collects no test, which pytest would report as nothing collected.
        if report.skipped:
            self.skipped += 1

    def pytest_runtest_logreport(self, report):
        # An expected failure is reported as skipped but did run.
        if report.skipped and not hasattr(report, "wasxfail"):
            self.skipped += 1
        elif report.when == "call":
            self.ran += 1

    def pytest_sessionfinish(self, session, exitstatus):
        nothing_ran = exitstatus in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED)
        if nothing_ran and self.ran == 0 and self.skipped > 0:
            self.all_skipped = True
            session.exitstatus = SKIPPED

    def pytest_terminal_summary(self, terminalreporter):
        # Called after pytest_sessionfinish, ahead of the reasons (-rs).
        if self.all_skipped:
            terminalreporter.write_line(
                f"run_pytest: nothing ran, {self.skipped} skipped; exit status {SKIPPED} (skipped)"
            )


def main(arguments):
    # As under `python3 -m pytest`: the working directory is importable,
    # not this file's folder.
    sys.path[0] = os.getcwd()
    return pytest.main(arguments, plugins=[SkipStatus()])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
