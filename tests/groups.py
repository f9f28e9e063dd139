# SPDX-License-Identifier: Zlib
"""What the test files of groups of cases share: the check, the skip, the facts of the program
they look for, and the command line that lists the groups (for CMake) or runs one."""
import atexit
import os
import sys
import traceback

SKIP = 77  # the exit status of a test that cannot run here; ctest counts it as skipped
MSG1 = "Testing single-buffer HW surface - expecting flickering"
MSG2 = "Testing double-buffer HW surface - expecting NO flickering"

# The group running, and how many of its checks failed so far.
running = {"name": "", "failed": 0}


class Skip(Exception):
    """The group cannot run here; the message says why. Under CI that is a failure."""


def check(cond, what):
    """Says a failed check on standard error and goes on, so that a group reports every case
    that fails; the group fails at its end. Returns cond, for a step that needs it."""
    if not cond:
        running["failed"] += 1
        print(f"FAIL {running['name']}: {what}", file=sys.stderr, flush=True)
    return cond


def require(cond, what):
    """A check that what follows cannot go on without: a failure ends the group there."""
    if not cond:
        raise AssertionError(what)


def skipped(why):
    """The exit status of a test that cannot run here: SKIP, or 1 under CI."""
    print(f"skipped: {why}", file=sys.stderr)
    return 1 if os.environ.get("CI") else SKIP


def run(name, function):
    """Runs function as the group name: 0 where every check held, 1 where one failed or it raised
    (said on standard error). A Skip goes to the caller, which knows what skipping means there."""
    running.update(name=name, failed=0)
    try:
        function()
    except Skip:
        if running["failed"]:
            return 1
        raise
    except AssertionError as e:
        print(f"FAIL {name}: {e}", file=sys.stderr)
        return 1
    except Exception:
        print(f"FAIL {name}: it raised\n{traceback.format_exc()}", file=sys.stderr, end="")
        return 1
    return 1 if running["failed"] else 0


def of(namespace):
    """The groups of a test file: its functions named group_NAME, by NAME."""
    return {name[len("group_"):]: f for name, f in namespace.items() if name.startswith("group_")}


def main(groups, argv):
    """Runs the group argv[1] names, from groups (name: function); --list prints their names."""
    if argv[1:] == ["--list"]:
        print(";".join(groups))
        return 0
    if len(argv) != 2 or argv[1] not in groups:
        print(f"usage: {argv[0]} --list | {'|'.join(groups)}", file=sys.stderr)
        return 2
    try:
        return run(argv[1], groups[argv[1]])
    except Skip as e:
        return skipped(e)


def free_display():
    """An X display number no server has taken, kept from every other until this process ends
    by X's own lock file (as a server holds it, with our pid): cases run at once, and Xvfb's
    -displayfd, pass over it."""
    sockets = open("/proc/net/unix").read()
    for n in range(900, 2000):
        lock = f"/tmp/.X{n}-lock"
        if f"/tmp/.X11-unix/X{n}\n" in sockets:
            continue
        try:
            fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o444)
        except FileExistsError:
            continue
        with os.fdopen(fd, "w") as f:
            f.write(f"{os.getpid():10d}\n")
        atexit.register(os.unlink, lock)
        return f":{n}"
    raise RuntimeError("no free display number")
