# SPDX-License-Identifier: Zlib
"""The user's cache of what the harness builds and fetches ($XDG_CACHE_HOME/flicker_test).

What is there and whole is used as it is, even where the cache cannot be written; what must
be made goes there, or where it cannot be written, into a private temporary cache that the
run removes at its end. Every entry is made beside its place and moved there whole, and says
why when it is not what it should be."""
import atexit
import contextlib
import errno
import fcntl
import hashlib
import json
import os
import shutil
import stat
import sys

from ..judge import files
from . import scratch


_private = []


class NoSpace(RuntimeError):
    """The cache's file system is full; the message names the directory and the room needed."""


def say(text):
    print(f"cache: {text}", file=sys.stderr, flush=True)


def home():
    """The cache: flicker_test in XDG_CACHE_HOME (or ~/.cache). As root, where another user
    could have placed or changed what is in it (a vkms module, a library the program would
    load), this run's private one instead, said once."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    path = os.path.join(base, "flicker_test")
    if os.geteuid() == 0:
        why = foreign(path)
        if why:
            return private(f"{path} {why}")
    return path


def foreign(path):
    """Why another user could have placed or changed what is at path, a directory root would
    use, or "": a link of theirs on the way, the directory theirs or open to them, or in a
    directory where they may rename it."""
    at = os.sep
    for part in filter(None, os.path.abspath(path).split(os.sep)):
        at = os.path.join(at, part)
        try:
            st = os.lstat(at)
        except FileNotFoundError:
            break
        if stat.S_ISLNK(st.st_mode) and st.st_uid != 0:
            return f"passes through {at}, a link another user owns"
    try:
        st, above = os.stat(path), os.stat(os.path.dirname(os.path.abspath(path)))
    except FileNotFoundError:
        return ""
    if st.st_uid != 0:
        return f"is owned by user {st.st_uid}"
    if st.st_mode & 0o022:
        return "can be written by other users"
    if above.st_mode & 0o022 and not above.st_mode & stat.S_ISVTX:
        return "is in a directory where other users may rename it"
    return ""


def private(why):
    """This run's private cache, made the first time with a line saying why (removed at its end)."""
    if not _private:
        _private.append(scratch.make("flicker-cache-"))
        atexit.register(scratch.remove, _private[0])
        say(f"{why}: this run makes what it needs in a private cache, {_private[0]}, removed at its end")
    return os.path.join(_private[0], "flicker_test")


def base_of(path):
    """The XDG_CACHE_HOME of the cache (the user's, or this run's private one) that holds path,
    for another process to find it there: the guest, which reads the host's cache."""
    head, found, _ = path.rpartition(os.sep + "flicker_test" + os.sep)
    if not found:
        raise ValueError(f"{path} is not in a cache")
    return head


def _writable(path):
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as e:
        return e.strerror
    return "" if os.access(path, os.W_OK) else "not writable by this user"


def writable(sub):
    """The directory sub of the cache, made if need be; where the user's cache cannot be
    written, sub of this run's private one (said once)."""
    path = os.path.join(home(), sub)
    why = _writable(path)
    if not why:
        return path
    path = os.path.join(private(f"{home()} cannot be written ({why})"), sub)
    os.makedirs(path, exist_ok=True)
    return path


@contextlib.contextmanager
def locked(path, waiting=None):
    """An exclusive lock on the file path, held while the block runs: another run making the
    same entry is waited for (waiting, if given, is called first where one holds it). On a
    cache that cannot be written the file is opened to read (the lock works the same), or
    where it is not there, nothing is locked: nothing will be written there."""
    with contextlib.suppress(OSError):
        os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o644)
    except OSError:
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
        except OSError:
            yield
            return
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | (fcntl.LOCK_NB if waiting else 0))
        except BlockingIOError:
            waiting()
            fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def sealed(path):
    """Why the file at path is not the one sealed there (its checksum, written last, differs
    or is missing), or "" where it is."""
    if not os.path.isfile(path):
        return "missing"
    try:
        recorded = open(path + ".sha256").read().strip()
    except OSError:
        return "no checksum was recorded when it was made"
    if recorded != digest(path):
        return "its checksum differs from the one recorded when it was made"
    return ""


def seal(path):
    """Records the checksum of the finished file at path, last."""
    write(path + ".sha256", (digest(path) + "\n").encode())


def write(path, data):
    """data written to path whole, or not at all, without following a link planted there
    (files.write_whole); a full file system raises NoSpace."""
    try:
        files.write_whole(path, data)
    except OSError as e:
        if e.errno in (errno.ENOSPC, errno.EDQUOT):
            raise full(os.path.dirname(path), len(data), f"writing {os.path.basename(path)}") from None
        raise


def full(directory, needed, what):
    """NoSpace for what in directory, which needed bytes (None: not known)."""
    try:
        free = shutil.disk_usage(directory).free
    except OSError:
        free = None
    room = f"{_size(needed)} needed" if needed is not None else "more room needed"
    return NoSpace(f"no space left in {directory} for {what}: {room}"
                   + (f", {_size(free)} free" if free is not None else ""))


def _size(n):
    return f"{n} bytes" if n < 10 << 20 else f"{n >> 20} MB"


def keep_record(record, path):
    """A run's record written whole as JSON at path (beside its picture), and the line saying
    where; False, with a line on standard error saying why, where it could not be written."""
    from ..judge.report import RECORD_LINE  # here: the cache alone needs no Pillow
    try:
        write(path, json.dumps(record).encode())
    except (OSError, NoSpace) as e:
        print(f"keeping the run's record in {path}: {getattr(e, 'strerror', None) or e}", file=sys.stderr)
        return False
    print(f"{RECORD_LINE}: {path}", flush=True)
    return True
