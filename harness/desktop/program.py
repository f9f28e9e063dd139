# SPDX-License-Identifier: Zlib
"""flicker_test started for a test or a measurement on a chosen SDL 1.2 library with a clean
environment, its output read live; its failures raise AssertionError. Not installed: the
report's runner is common/program.Watched."""
import os
import subprocess
import threading
import time

from ..common import program


def program_env(libdir, **env):
    """This environment without SDL's or X's settings, with libdir's library first and env added."""
    clean = {k: v for k, v in os.environ.items()
             if not k.startswith("SDL_") and k not in ("DISPLAY", "LD_PRELOAD")}
    clean.update(LD_LIBRARY_PATH=libdir, **env)
    return clean


class Program:
    """flicker_test running with its output read through pipes, each line time-stamped."""

    def __init__(self, binary, libdir, limit=40, shim=None, **env):
        """binary: the program's path, or a whole command line as a list. With shim, the
        granted-surface shim preloaded, its line for each mode request comes through a pipe of
        its own into grants, time-stamped as the program's lines are."""
        self.lines, self.grants = [], []  # (seconds since start, text)
        self.limit = limit
        self.changed = threading.Condition()
        self.started = time.monotonic()
        argv = binary if isinstance(binary, list) else [binary]
        self.proc, shim_read = program.start(argv, program_env(libdir, **env), shim, stdin=subprocess.DEVNULL,
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stderr = b""
        self.readers = [threading.Thread(target=self._read_stdout, daemon=True),
                        threading.Thread(target=self._read_stderr, daemon=True)]
        if shim_read is not None:
            self.readers.append(threading.Thread(target=self._read_grants, args=(os.fdopen(shim_read, "rb"),),
                                                 daemon=True))
        for t in self.readers:
            t.start()

    def _read_stdout(self):
        for raw in self.proc.stdout:
            with self.changed:
                self.lines.append((time.monotonic() - self.started, raw.decode(errors="replace").rstrip("\n")))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def _read_grants(self, pipe):
        with pipe:
            for raw in pipe:
                self.grants.append((time.monotonic() - self.started, raw.decode(errors="replace").rstrip("\n")))

    def _read_stderr(self):
        self.stderr = self.proc.stderr.read()

    def deadline_left(self):
        return self.started + self.limit - time.monotonic()

    def wait_line(self, n):
        """Waits until line n (from 1) has arrived; returns its arrival time."""
        with self.changed:
            ok = self.changed.wait_for(
                lambda: len(self.lines) >= n or self.proc.poll() is not None, max(0, self.deadline_left()))
            if len(self.lines) < n:
                self.kill()
                raise AssertionError(f"line {n} never arrived ({'time-out' if not ok else 'program ended'}); "
                                     f"got {[t for _, t in self.lines]}")
            return self.lines[n - 1][0]

    def finish(self):
        """Waits for the exit; returns (status, seconds, stdout lines, stderr)."""
        try:
            self.proc.wait(timeout=max(0, self.deadline_left()))
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"still running after {self.limit} s: killed with SIGKILL")
        elapsed = time.monotonic() - self.started
        for t in self.readers:
            t.join(timeout=10)
        return self.proc.returncode, elapsed, [t for _, t in self.lines], self.stderr.decode(errors="replace")

    def kill(self):
        # The library turns SIGINT and SIGTERM into events the program never reads.
        self.proc.kill()
        self.proc.wait()

    def mapped_library(self):
        return mapped_library(self.proc.pid)


def mapped_library(pid):
    """The paths of the SDL 1.2 library process pid has loaded."""
    with open(f"/proc/{pid}/maps") as maps:
        return {line.split()[-1] for line in maps if "libSDL-1.2.so" in line}


