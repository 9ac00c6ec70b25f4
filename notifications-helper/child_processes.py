"""What the notification helper's process tests share: waiting for a condition
within a bound, and ending the servers and buses they start."""

import subprocess
import time


def wait_for(predicate, what, timeout):
    """Polls `predicate` until it holds; fails naming `what` after `timeout` s."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"gave up waiting for {what}")


def stop(process):
    """Ends `process` politely, then by force, and reaps it."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)
