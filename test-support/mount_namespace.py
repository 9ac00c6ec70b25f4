"""Whether this machine can give a test a private mount namespace to mount in.

Every test that needs one asks here, so that a machine that cannot do it is
told the same way everywhere, before the test starts anything, and the test
skips with the reason rather than failing on a message it did not expect.

The common machine that cannot: a chroot whose / is not a mount point (what
chroot-based package builders make). `unshare --mount --propagation private`
then fails with "cannot change root filesystem propagation: Invalid argument",
because it makes every mount private from / down and / is no mount. Other
causes: no unshare(1), no CAP_SYS_ADMIN (a container), user namespaces turned
off for someone who is not root.
"""

import os
import subprocess
import tempfile


def entry(user_namespace=False):
    """The command prefix that enters a private mount namespace: as root of a
    user namespace of its own when `user_namespace`, which is how someone who
    is not root gets one."""
    return ["unshare", *(["--user", "--map-root-user"] if user_namespace else []),
            "--mount", "--propagation", "private", "--"]


def problem(user_namespace=False):
    """None when entry(user_namespace) works and a tmpfs can be mounted inside
    it; otherwise the reason, as a sentence to skip with."""
    if not user_namespace and os.geteuid() != 0:
        return "no private mount namespace here: needs root"
    # The probe mounts on a folder of its own, and only inside the namespace
    # it made: nothing outside sees the mount, and the folder goes afterwards.
    with tempfile.TemporaryDirectory(prefix="vesk-mount-probe-") as folder:
        try:
            probe = subprocess.run([*entry(user_namespace), "mount", "-t", "tmpfs", "tmpfs", folder],
                                   capture_output=True, text=True, timeout=30)
        except FileNotFoundError:
            return "no private mount namespace here: unshare(1) is not installed (package util-linux)"
    if probe.returncode == 0:
        return None
    said = probe.stderr.strip() or f"exit status {probe.returncode}"
    if "propagation" in said:
        said += " (/ is not a mount point here, as in a plain chroot)"
    return f"no private mount namespace here: {said}"
