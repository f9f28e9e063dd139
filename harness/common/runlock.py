# SPDX-License-Identifier: Zlib
"""Runs at once told apart: a run holds a lock on the X display it watches and on the names of
its picture and record for its whole length, so that a second run on the same display or with
the same files waits for the first, and says so, instead of sampling the other's program or
writing over its record.

The locks are files in a directory only this user can write: XDG_RUNTIME_DIR's flicker_test,
else the cache's runs/. Each holds its holder's process id, for the waiting run to name."""
import contextlib
import fcntl
import hashlib
import os
import re
import stat
import sys

from ..judge import files
from . import cache


def say(text):
    print(text, file=sys.stderr, flush=True)


def directory():
    """The directory of this user's locks, made if need be, or None where none is this user's
    alone (a link, another user's, or writable by others)."""
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    places = [os.path.join(runtime, "flicker_test")] if os.path.isabs(runtime) else []
    for path in places + [os.path.join(base, "flicker_test", "runs")]:
        with contextlib.suppress(OSError):
            os.makedirs(path, mode=0o700, exist_ok=True)
        if own(path):
            return path
    return None


def own(path):
    """Whether path is a directory of this user's that no one else can write, rename or, as
    root, have placed (cache.foreign)."""
    try:
        st, above = os.lstat(path), os.stat(os.path.dirname(path))
    except OSError:
        return False
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid() or st.st_mode & 0o022:
        return False
    if above.st_mode & 0o022 and not above.st_mode & stat.S_ISVTX:
        return False
    return os.geteuid() != 0 or not cache.foreign(path)


def display_name(display, sockets="/tmp/.X11-unix"):
    """The lock's name for an X display: the server, whatever the screen (":0.1" is ":0"), a
    local one by its number ("unix:0" is ":0") and its socket, where it has one (its inode and
    the moment it was made: a file system may give a new socket the inode of one just
    removed): a server started on the number of one that died is another display, and a run
    still reporting on the dead one does not hold it."""
    host, _, number = display.rpartition(":")
    host, number = ("" if host in ("", "unix") else host), number.split(".")[0]
    name = f"{host}:{number}"
    if not host:
        with contextlib.suppress(OSError):
            socket = os.stat(os.path.join(sockets, "X" + number), follow_symlinks=False)
            name += f"-{socket.st_ino}-{socket.st_ctime_ns}"
    return "display-" + re.sub(r"[^A-Za-z0-9._:-]", "_", name)


def output_name(picture):
    """The lock's name for a run's picture and the record beside it, by the real path of both."""
    stem = os.path.realpath(os.path.splitext(picture)[0])
    safe = re.sub(r"[^A-Za-z0-9._-]", "_", os.path.basename(stem))
    return f"output-{safe}-{hashlib.sha256(stem.encode()).hexdigest()[:16]}"


@contextlib.contextmanager
def held(name, busy):
    """The lock name held while the block runs; where another run holds it, busy(" (pid P)")
    is said first and that run is waited for. Where this user has no directory of their own
    for locks, or the file there is not a plain file of theirs, the run goes on without."""
    place = directory()
    fd = None if place is None else _take(os.path.join(place, name + ".lock"), busy)
    if fd is None:
        yield
        return
    try:
        yield
    finally:
        # Removed while still held: a run that locks the old file after finds it gone and
        # opens the new one (_take), so no two runs ever hold one name.
        with contextlib.suppress(OSError):
            os.unlink(os.path.join(place, name + ".lock"))
        os.close(fd)


def _take(path, busy):
    """The descriptor of the lock file at path, locked, with this process's id in it; None
    where it cannot be opened or is not a plain file of this user's."""
    said = False
    while True:
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        except OSError:
            return None
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid():
            os.close(fd)
            return None
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                if not said:
                    holder = os.pread(fd, 32, 0).decode(errors="replace").strip()
                    say(busy(f" (pid {holder})" if holder.isdigit() else ""))
                    said = True
                fcntl.flock(fd, fcntl.LOCK_EX)
            try:
                now = os.stat(path, follow_symlinks=False)
            except FileNotFoundError:
                now = None
            if now and (now.st_dev, now.st_ino) == (st.st_dev, st.st_ino):
                os.ftruncate(fd, 0)
                os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
                return fd
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)  # the run before removed it as it ended: the name's lock is a new file


def display(name):
    """The X display name held for the run (nothing where name is empty)."""
    if not name:
        return contextlib.nullcontext()
    return held(display_name(name), lambda pid: f"Another run of flicker_test is watching DISPLAY={name}{pid}: "
                                                "this run waits for it to end.")


def outputs(picture):
    """The names of a run's picture and of its record beside it held for the run (nothing
    where there is no picture)."""
    if not picture:
        return contextlib.nullcontext()
    record = files.record_file(picture)
    return held(output_name(picture), lambda pid: f"Another run of flicker_test is writing {picture} and {record}"
                                                  f"{pid}: this run waits for it to end, then replaces them.")
