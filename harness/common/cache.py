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
import sys
import tempfile


_private = []


class NoSpace(RuntimeError):
    """The cache's file system is full; the message names the directory and the room needed."""


def say(text):
    print(f"cache: {text}", file=sys.stderr, flush=True)


def home():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "flicker_test")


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
    if not _private:
        _private.append(tempfile.mkdtemp(prefix="flicker-cache-"))
        atexit.register(shutil.rmtree, _private[0], True)
        say(f"{home()} cannot be written ({why}): this run makes what it needs in a private cache, "
            f"{_private[0]}, removed at its end")
    path = os.path.join(_private[0], "flicker_test", sub)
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
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    except OSError:
        try:
            fd = os.open(path, os.O_RDONLY)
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
    """data written to path whole, or not at all: through path.part, removed on a failure;
    a full file system raises NoSpace."""
    part = path + ".part"
    try:
        with open(part, "wb") as f:
            f.write(data)
        os.replace(part, path)
    except BaseException as e:
        with contextlib.suppress(OSError):
            os.remove(part)
        if isinstance(e, OSError) and e.errno in (errno.ENOSPC, errno.EDQUOT):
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
