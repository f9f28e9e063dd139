# SPDX-License-Identifier: Zlib
"""flicker_test run for a person and its lines read live as they pass on (Watched), and how
it is started under the granted-surface shim."""
import os
import select
import subprocess
import time

from ..judge.shimline import FULLSCREEN, GRANTED, full_screen_grant
from . import stopping


def start(argv, env, shim, **popen):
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


class Overdue(Exception):
    """The program had not ended within its limit (seconds, the message); it was killed."""


class Watched:
    """flicker_test run for a person, in this environment (SDL's settings and all): its lines go
    to out as they come, each as [seconds (time.monotonic()), text] in lines, with stamp()'s
    value added where given. With the granted-surface shim, the shim's line for each mode
    request comes through a pipe of its own (a text-mode driver draws on standard output)
    into grants, in the same form. on_grant(Grant or None) is called as each full-screen
    request returns, on_line(text) as each line arrives, one call at a time. Standard input
    and error are the program's own. With limit (seconds), a program that has not ended that
    long after its start is killed, and finish() raises Overdue."""

    def __init__(self, binary, shim=None, libdir=None, out=None, on_grant=None, on_line=None, stamp=None,
                 limit=None):
        env = dict(os.environ)
        if libdir:
            env["LD_LIBRARY_PATH"] = libdir
        self.lines, self.grants = [], []
        self.shim, self.out, self.on_grant, self.on_line, self.stamp = shim, out, on_grant, on_line, stamp
        self.proc, self.shim_read = start([binary], env, shim, stdout=subprocess.PIPE)
        self.limit, self.deadline = limit, None if limit is None else time.monotonic() + limit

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
            ready = select.select(list(pending), [], [], self._left())[0]
            if not ready:  # only a limit ends the wait empty
                raise Overdue(self.limit)
            for fd in ready:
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
        try:
            return self.proc.wait(self._left())
        except subprocess.TimeoutExpired:
            raise Overdue(self.limit) from None

    def _left(self):
        return None if self.limit is None else max(self.deadline - time.monotonic(), 0)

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

