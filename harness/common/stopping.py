# SPDX-License-Identifier: Zlib
"""How a command of the harness ends: on SIGINT, SIGTERM or SIGHUP with one line and the
shell's status for that signal, on standard output that cannot be written with one line
and status 1, and never leaving behind a process it started."""
import contextlib
import ctypes
import os
import signal
import subprocess
import sys


STOPPING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
PR_SET_PDEATHSIG = 1


class Interrupted(BaseException):
    """A stopping signal arrived. A BaseException, as KeyboardInterrupt is: no `except Exception`
    on the way out swallows it, and every `with` and `finally` runs."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _raise(signum, _frame):
    # Once is enough: a second signal while the run winds down must not cut the clean-up short.
    for s in STOPPING:
        signal.signal(s, signal.SIG_IGN)
    raise Interrupted(signum)


_prctl = ctypes.CDLL(None, use_errno=True).prctl  # found here: a child between fork and exec loads nothing
_OWNER = os.getpid()


def die_with_parent():
    """For Popen's preexec_fn: the child is killed when the thread that started it ends, even
    if this process is killed with SIGKILL. Children must be started from the main thread."""
    _prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != _OWNER:  # the parent died before the request took hold
        os.kill(os.getpid(), signal.SIGKILL)


@contextlib.contextmanager
def held():
    """The stopping signals held back while the block runs (a clean-up that must finish), and
    acted on after it."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def run_child(command, **options):
    """subprocess.run(command, **options) in a process group of its own that dies with this
    process, the whole group killed with SIGKILL where the wait ends early (a stopping signal):
    a build's compilers do not outlive the directory they write in."""
    timeout = options.pop("timeout", None)
    with subprocess.Popen(command, start_new_session=True, preexec_fn=die_with_parent,
                          stdin=options.pop("stdin", subprocess.DEVNULL),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options) as proc:
        try:
            out, err = proc.communicate(timeout=timeout)
        except BaseException:
            with held():
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            raise
    return subprocess.CompletedProcess(command, proc.returncode, out, err)


class OutputFailed(BaseException):
    """Standard output could not be written; the message says why."""


class _Checked:
    """Standard output whose failures end the run as OutputFailed."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, text):
        try:
            return self._stream.write(text)
        except OSError as e:
            raise OutputFailed(e.strerror) from None

    def flush(self):
        try:
            self._stream.flush()
        except OSError as e:
            raise OutputFailed(e.strerror) from None

    def __getattr__(self, name):
        return getattr(self._stream, name)


def run(main, argv, name):
    """main(argv)'s exit status, with the stopping signals and output failures turned into
    one line on standard error, named name; a status of -N (a program killed by signal N, as
    Python gives it) as a shell gives it, 128 + N."""
    if sys.stdout is None:  # descriptor 1 was closed before the start
        print(f"{name}: standard output is closed: nothing could be reported", file=sys.stderr)
        return 1
    for s in STOPPING:
        signal.signal(s, _raise)
    sys.stdout = _Checked(sys.stdout)
    try:
        status = main(argv)
        sys.stdout.flush()
        return 128 - status if status and status < 0 else status
    except Interrupted as e:
        _say(f"interrupted: {e} (the run was stopped, and what it had started with it)")
        return 128 + e.signum
    except OutputFailed as e:
        _say(f"{name}: couldn't write to standard output: {e}")
        return 1
    finally:
        sys.stdout = sys.stdout._stream
        _quiet_stdout()


def _say(text):
    with contextlib.suppress(OSError):  # a hang-up takes the terminal, standard error with it
        print(text, file=sys.stderr, flush=True)


def _quiet_stdout():
    # Python flushes standard output again at exit, and says so when that fails: what is
    # left of it goes nowhere instead.
    try:
        sys.stdout.flush()
    except OSError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())

