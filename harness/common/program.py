# SPDX-License-Identifier: Zlib
"""flicker_test started on a chosen SDL 1.2 library with a clean environment, its output read live."""
import os
import select
import subprocess
import threading
import time

from ..judge.shimline import FULLSCREEN, GRANTED, full_screen_grant
from . import stopping


def program_env(libdir, **env):
    """This environment without SDL's or X's settings, with libdir's library first and env added."""
    clean = {k: v for k, v in os.environ.items()
             if not k.startswith("SDL_") and k not in ("DISPLAY", "LD_PRELOAD")}
    clean.update(LD_LIBRARY_PATH=libdir, **env)
    return clean


def _start(argv, env, shim, **popen):
    """argv started in env, to die with this process. With shim, the granted-surface shim is
    preloaded first and its lines come through a pipe of their own: (the process, that pipe's
    read end, or None without shim)."""
    if not shim:
        return subprocess.Popen(argv, env=env, preexec_fn=stopping.die_with_parent, **popen), None
    read, write = os.pipe()
    env = dict(env, LD_PRELOAD=" ".join(filter(None, [os.path.abspath(shim), env.get("LD_PRELOAD")])),
               GRANTED_LOG=f"/proc/self/fd/{write}")
    try:
        return subprocess.Popen(argv, env=env, pass_fds=(write,), preexec_fn=stopping.die_with_parent, **popen), read
    except BaseException:
        os.close(read)
        raise
    finally:
        os.close(write)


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
        self.proc, shim_read = _start(argv, program_env(libdir, **env), shim, stdin=subprocess.DEVNULL,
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


class Watched:
    """flicker_test run for a person, in this environment (SDL's settings and all): its lines go
    to out as they come, each as [seconds (time.monotonic()), text] in lines, with stamp()'s
    value added where given. With the granted-surface shim, the shim's line for each mode
    request comes through a pipe of its own (a text-mode driver draws on standard output)
    into grants, in the same form. on_grant(Grant or None) is called as each full-screen
    request returns, on_line(text) as each line arrives, one call at a time. Standard input
    and error are the program's own."""

    def __init__(self, binary, shim=None, libdir=None, out=None, on_grant=None, on_line=None, stamp=None):
        env = dict(os.environ)
        if libdir:
            env["LD_LIBRARY_PATH"] = libdir
        self.lines, self.grants = [], []
        self.shim, self.out, self.on_grant, self.on_line, self.stamp = shim, out, on_grant, on_line, stamp
        self.proc, self.shim_read = _start([binary], env, shim, stdout=subprocess.PIPE)

    def _entry(self, text):
        return [time.monotonic(), text] + ([self.stamp()] if self.stamp else [])

    def finish(self):
        """Passes the lines on until the program ends; returns its exit status. Where that ends
        early (a stopping signal, output that cannot be written), the program is killed."""
        try:
            return self._pass_on()
        finally:
            with stopping.held():
                if self.proc.poll() is None:
                    self.proc.kill()  # the library turns SIGINT and SIGTERM into events the program never reads
                self.proc.wait()
                self.proc.stdout.close()
                if self.shim and self.shim_read is not None:
                    os.close(self.shim_read)

    def _pass_on(self):
        out = self.proc.stdout.fileno()
        pending = {out: b""}
        if self.shim:
            pending[self.shim_read] = b""
        while pending:
            for fd in select.select(list(pending), [], [])[0]:
                chunk = os.read(fd, 65536)
                if not chunk:  # the end: a last line without its newline counts too
                    rest = pending.pop(fd)
                    lines = [rest] if rest else []
                    if fd != out:
                        os.close(fd)
                        self.shim_read = None
                else:
                    *lines, pending[fd] = (pending[fd] + chunk).split(b"\n")
                for raw in lines:
                    self._take(raw.decode(errors="replace"), fd == out)
        return self.proc.wait()

    def _take(self, text, program_line):
        if not program_line:
            self.grants.append(self._entry(text))
            if self.on_grant and GRANTED.fullmatch(text) and int(GRANTED.fullmatch(text)[1], 16) & FULLSCREEN:
                self.on_grant(full_screen_grant(text))
            return
        if self.out:
            print(text, file=self.out, flush=True)
        self.lines.append(self._entry(text))
        if self.on_line:
            self.on_line(text)

