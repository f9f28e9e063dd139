# SPDX-License-Identifier: Zlib
"""The harness's temporary directories: each is held by its run for the run's whole life (an
exclusive flock on the directory itself), and those of runs that died, by SIGKILL or with their
X server, are removed the next time one of their kind is made.

A lock is the kernel's: it is seen alike from every PID namespace and let go at any death,
where a pid in a directory's name means nothing outside the namespace that gave it. Only
directories of our naming, of this user, reached without a link, are ever removed."""
import contextlib
import fcntl
import os
import re
import shutil
import tempfile

_held = {}  # path: the descriptor whose lock holds it
_OPEN = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def _named(prefix):
    # mkdtemp's names: the prefix and 8 of its characters, nothing more.
    return re.compile(re.escape(prefix) + r"[a-z0-9_]{8}")


def make(prefix, where=None):
    """A new directory prefix + 8 characters in where (the temporary directory by default),
    held until remove(); first removes the unheld ones of that naming there."""
    where = where or tempfile.gettempdir()
    sweep(prefix, where)
    while True:
        path = tempfile.mkdtemp(prefix=prefix, dir=where)
        fd = os.open(path, _OPEN)
        fcntl.flock(fd, fcntl.LOCK_EX)
        # A sweep may have taken it between mkdtemp and the lock: then it is gone; make another.
        st, now = os.fstat(fd), _lstat(path)
        if now is not None and (now.st_dev, now.st_ino) == (st.st_dev, st.st_ino):
            _held[path] = fd
            return path
        os.close(fd)


def remove(path):
    """The directory make() gave removed, and let go."""
    shutil.rmtree(path, ignore_errors=True)
    fd = _held.pop(path, None)
    if fd is not None:
        os.close(fd)


@contextlib.contextmanager
def held(prefix, where=None):
    """make()'s directory for the block, removed after it."""
    path = make(prefix, where)
    try:
        yield path
    finally:
        remove(path)


def _lstat(path, **at):
    try:
        return os.stat(path, follow_symlinks=False, **at)
    except OSError:
        return None


def sweep(prefix, where):
    """Removes from where the directories of prefix's naming that no live run holds: this
    user's own, not links; others are left as they are."""
    named = _named(prefix)
    try:
        top = os.open(where, _OPEN)
    except OSError:
        return
    try:
        for name in os.listdir(top):
            if named.fullmatch(name):
                _sweep_one(top, name)
    finally:
        os.close(top)


def _sweep_one(top, name):
    try:
        fd = os.open(name, _OPEN, dir_fd=top)
    except OSError:
        return  # a link, not a directory, or gone
    try:
        st = os.fstat(fd)
        if st.st_uid != os.geteuid():
            return
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return  # its run is alive, in whatever namespace
        now = _lstat(name, dir_fd=top)
        if now is None or (now.st_dev, now.st_ino) != (st.st_dev, st.st_ino):
            return  # replaced since it was opened
        shutil.rmtree(name, ignore_errors=True, dir_fd=top)
    finally:
        os.close(fd)
