"""The guest's program, started by init inside the host's root: runs pytest on
the scenarios with the arguments that vm.py wrote into the results share, and
returns its exit status.

    guest.py RESULTS-DIRECTORY
"""

import json
import os
import subprocess
import sys


def main():
    results = sys.argv[1]
    with open(os.path.join(results, "request.json")) as f:
        request = json.load(f)
    # The guest's root is the host's, read-only: nothing may be written beside
    # the sources. No plugins: what the scenarios need is all here.
    environment = dict(os.environ, **request["environment"], VESK_BLUETOOTH=request["helper"],
                       VESK_REALSTACK_RESULTS=results, PYTHONDONTWRITEBYTECODE="1",
                       PYTEST_DISABLE_PLUGIN_AUTOLOAD="1")
    command = ["/usr/bin/python3", "-X", "faulthandler", "-m", "pytest", "-p", "no:cacheprovider",
               "--color=no", "-rA", f"--junitxml={os.path.join(results, 'junit.xml')}",
               os.path.join(request["directory"], "test_realstack.py"), *request["pytest"]]
    # The console shows the run as it goes; pytest.log keeps it whole.
    with open(os.path.join(results, "pytest.log"), "wb") as log:
        run = subprocess.Popen(command, cwd=request["directory"], env=environment,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        for line in run.stdout:
            log.write(line)
            sys.stdout.buffer.write(line)
            sys.stdout.flush()
        status = run.wait()
        print("guest: pytest ended with", status, flush=True)
        return status


if __name__ == "__main__":
    sys.exit(main())
