# SPDX-License-Identifier: Zlib
"""A private Wayland desktop for a test or a measurement: weston's X11 backend nested in a
private Xvfb, with Xwayland for X clients. weston's headless backend has no seat, and SDL
then crashes Xwayland and SDL2's Wayland driver; nested, weston has Xvfb's pointer and
keyboard. What weston composes is Xvfb's root window, so that is what the sampler captures."""
import collections
import contextlib
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading

from ..xcapture import grabbing, sampling
from . import xserver


OUTPUT = (1024, 768)  # weston's output, filling the private Xvfb


# weston's panel lies over the top rows of a window that does not take the whole screen
# through the shell (the original library's, on Xwayland): those rows are not looked at.
PANEL = 32


# weston draws the pointer over the picture, where the program's mode changes put it (weston
# 14; 10 shows none): captures do not look at a pointer up to this size, wherever it is.
POINTER = 32
CONFIG = "[core]\nidle-time=0\n"  # no screen blanking during a run
LISTENING = re.compile(r"xserver listening on display (:\d+)")
SOCKET = "wayland-flicker-test"


class Desktop(collections.namedtuple("Desktop", "outer display wayland_display runtime")):
    """outer: the Xvfb display weston draws on; display: Xwayland's; wayland_display and
    runtime: WAYLAND_DISPLAY and XDG_RUNTIME_DIR for Wayland clients."""

    def env(self):
        return {"DISPLAY": self.display, "WAYLAND_DISPLAY": self.wayland_display, "XDG_RUNTIME_DIR": self.runtime}

    def sampler(self, zero, pace):
        """Samples of what the compositor shows, at random moments at most pace seconds apart."""
        return sampling.Sampler(self.outer, zero, pace, hidden=[(0, 0, OUTPUT[0], PANEL)], pointer=POINTER)

    def grab(self):
        """What the compositor shows now, the whole screen."""
        grabber = grabbing.Grabber(self.outer)
        try:
            return grabber.grab(grabber.whole())
        finally:
            grabber.close()


def missing():
    """What this machine lacks for the desktop, in words, or ""."""
    lacking = [name for name in ("Xvfb", "weston", "Xwayland") if shutil.which(name) is None]
    return f"no {', '.join(lacking)} (apt-get install xvfb weston xwayland)" if lacking else ""


@contextlib.contextmanager
def desktop(timeout=15):
    """Starts Xvfb, weston on it and (at weston's start) Xwayland's socket; yields the Desktop;
    always stops weston's process group (Xwayland and weston's own clients with it) and Xvfb."""
    with xserver.xvfb(size=f"{OUTPUT[0]}x{OUTPUT[1]}x24") as outer, tempfile.TemporaryDirectory() as runtime:
        os.chmod(runtime, 0o700)
        config = os.path.join(runtime, "weston.ini")
        with open(config, "w") as f:
            f.write(CONFIG)
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "WAYLAND_SOCKET")}
        env.update(DISPLAY=outer.display, XDG_RUNTIME_DIR=runtime)
        weston = subprocess.Popen(
            ["weston", "--backend=x11-backend.so", "--use-pixman", "--xwayland", f"--socket={SOCKET}",
             f"--config={config}", f"--width={OUTPUT[0]}", f"--height={OUTPUT[1]}"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)
        log = []
        try:
            display = _announced(weston, log, timeout)
            drain = threading.Thread(target=lambda: collections.deque(weston.stderr, maxlen=0), daemon=True)
            drain.start()  # weston blocks once the pipe is full
            yield Desktop(outer.display, display, SOCKET, runtime)
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(weston.pid, signal.SIGKILL)
            weston.wait(timeout=10)


def _announced(weston, log, timeout):
    """Xwayland's display, from weston's log line; raises RuntimeError where weston does not get there."""
    pending = b""
    while True:
        ready, _, _ = select.select([weston.stderr], [], [], timeout)
        chunk = os.read(weston.stderr.fileno(), 4096) if ready else b""
        if not chunk:
            raise RuntimeError("weston did not start: " + b"".join(log + [pending]).decode(errors="replace")[-2000:])
        *lines, pending = (pending + chunk).split(b"\n")
        for line in lines:
            log.append(line + b"\n")
            found = LISTENING.search(line.decode(errors="replace"))
            if found:
                log.append(pending)
                return found[1]

