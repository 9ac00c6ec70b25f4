"""What installing the helpers puts in place, checked the same way for a
`cmake --install` into a staging folder and for the Debian package.

    installed_tree.py deb PACKAGE.deb   # lists the package (dpkg-deb -c) and checks it

The helpers go to <prefix>/libexec/vesk/ (the host starts them by path) and the
fan helper's polkit action to <prefix>/share/polkit-1/actions/, the notification
helper's desktop entry to <prefix>/share/applications/; nothing else is
installed: no library, no simulated machine, no test program.
"""

import stat
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
from pathlib import Path

HELPERS = ("VeskBluetooth", "VeskNotifications", "vesk-fan-helper")
ACTION_ID = "io.vesk.fan-helper"
POLICY = f"share/polkit-1/actions/{ACTION_ID}.policy"
DESKTOP_ENTRY = "share/applications/io.vesk.VeskNotifications.desktop"
EXEC_PATH_KEY = "org.freedesktop.policykit.exec.path"

EXECUTABLE = 0o755
DATA = 0o644


def expected_files(prefix):
    """Every file under the root once installed with `prefix`, as {path relative to the root:
    permission bits}."""
    prefix = prefix.strip("/")
    files = {f"{prefix}/libexec/vesk/{helper}": EXECUTABLE for helper in HELPERS}
    files[f"{prefix}/{POLICY}"] = DATA
    files[f"{prefix}/{DESKTOP_ENTRY}"] = DATA
    return files


def package_files():
    """Every file in the Debian package; debhelper adds the changelog and copyright."""
    files = expected_files("/usr")
    files["usr/share/doc/vesk-helpers/changelog.gz"] = DATA
    files["usr/share/doc/vesk-helpers/copyright"] = DATA
    return files


def directories_of(files):
    """Every folder the files need, the root excepted."""
    return {str(parent) for path in files for parent in Path(path).parents if str(parent) != "."}


def installed_tree(root):
    """(files {relative path: permission bits}, folders, anything else) under root."""
    root = Path(root)
    files, folders, other = {}, set(), set()
    for path in root.rglob("*"):
        relative = str(path.relative_to(root))
        mode = path.lstat().st_mode
        if stat.S_ISDIR(mode):
            folders.add(relative)
        elif stat.S_ISREG(mode):
            files[relative] = stat.S_IMODE(mode)
        else:
            other.add(relative)
    return files, folders, other


def action_of(policy_text):
    """The fan helper's action in a policy file: {"description", "message", "defaults": {...},
    "exec_path"}. Raises ValueError when it is not there or not well formed."""
    try:
        root = ElementTree.fromstring(policy_text)
    except ElementTree.ParseError as error:
        raise ValueError(f"policy is not well-formed XML: {error}") from error
    actions = root.findall("action")
    if root.tag != "policyconfig" or [a.get("id") for a in actions] != [ACTION_ID]:
        raise ValueError(f"policy does not declare exactly the action {ACTION_ID}")
    action = actions[0]
    paths = [a.text for a in action.findall("annotate") if a.get("key") == EXEC_PATH_KEY]
    if len(paths) != 1:
        raise ValueError(f"action has {len(paths)} {EXEC_PATH_KEY} annotations")
    defaults = action.find("defaults")
    return {
        "description": (action.findtext("description") or "").strip(),
        "message": (action.findtext("message") or "").strip(),
        "defaults": {} if defaults is None else {
            child.tag: (child.text or "").strip() for child in defaults},
        "exec_path": paths[0],
    }


def package_listing(deb):
    """dpkg-deb -c as {path: (kind and permission text, owner)}; paths without the leading
    "./" and trailing "/"."""
    output = subprocess.run(["dpkg-deb", "-c", deb], check=True, capture_output=True,
                            text=True, timeout=60).stdout
    listing = {}
    for line in output.splitlines():
        permissions, owner, _size, _date, _time, name = line.split(None, 5)
        listing[name.removeprefix("./").rstrip("/")] = (permissions, owner)
    return output, listing


def package_problems(deb):
    """What differs between the package and the expected tree, one text per difference."""
    _, listing = package_listing(deb)
    listing.pop("", None)  # the root itself
    files = package_files()
    expected = {path: ("-" + stat.filemode(bits)[1:], "root/root") for path, bits in files.items()}
    expected |= {path: ("drwxr-xr-x", "root/root") for path in directories_of(files)}
    problems = [f"unexpected in the package: {path}" for path in sorted(listing.keys() - expected.keys())]
    problems += [f"missing from the package: {path}" for path in sorted(expected.keys() - listing.keys())]
    problems += [f"{path}: {' '.join(listing[path])}, expected {' '.join(expected[path])}"
                 for path in sorted(listing.keys() & expected.keys()) if listing[path] != expected[path]]
    policy = f"usr/{POLICY}"
    if policy in listing:
        with tempfile.TemporaryDirectory() as unpacked:
            subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True, timeout=60)
            try:
                exec_path = action_of(Path(unpacked, policy).read_bytes())["exec_path"]
            except ValueError as error:
                problems.append(f"{policy}: {error}")
            else:
                if exec_path != "/usr/libexec/vesk/vesk-fan-helper":
                    problems.append(f"{policy}: exec path {exec_path!r}")
    return problems


def main(arguments):
    if len(arguments) != 2 or arguments[0] != "deb":
        print("usage: installed_tree.py deb PACKAGE.deb", file=sys.stderr)
        return 64
    deb = arguments[1]
    output, _ = package_listing(deb)
    print(output, end="")
    problems = package_problems(deb)
    for problem in problems:
        print(f"{deb}: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
