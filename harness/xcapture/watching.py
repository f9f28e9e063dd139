# SPDX-License-Identifier: Zlib
"""The program watched on the X display: each full-screen pass sampled where SDL draws there;
libdecor's cairo plugin found where SDL2's Wayland driver would load it."""
import os
import socket
import sys
import threading
import time

from ..common import host, program
from ..judge import shimline
from ..judge.elsewhere import desktop, no_video, where
from . import compositor, xrecord


PACE = 0.25  # seconds at most between samples: a few a second, so that the X server keeps drawing the program




# libdecor's plugin that draws window decorations with cairo: Debian 12's libdecor recommends
# it, and SDL2's Wayland driver dies in libdecor_frame_commit with it at a window's change of size.
LIBDECOR_PLUGINS, LIBDECOR_CAIRO = os.path.join("libdecor", "plugins-1"), "libdecor-cairo.so"


def libdecor_cairo(env):
    """libdecor's cairo plugin where SDL2's Wayland driver loads it in env, or None: from
    LIBDECOR_PLUGIN_DIR, or libdecor's own directory beside this machine's libraries."""
    if env.get("SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR", "1") == "0":
        return None
    plugins = env.get("LIBDECOR_PLUGIN_DIR") or os.path.join(host.system_dir(host.native_arch()),
                                                             LIBDECOR_PLUGINS)
    path = os.path.join(plugins, LIBDECOR_CAIRO)
    return path if os.path.isfile(path) else None


class Servers:
    """The run's display servers watched for going away: the X server through the connection
    xlib.refusal() holds (held, or None), the Wayland compositor WAYLAND_DISPLAY names through
    a socket connected to it that says nothing. lost() is the first that went."""

    def __init__(self, held, env):
        self.held, self.display, self.wayland = held, env.get("DISPLAY", ""), env.get("WAYLAND_DISPLAY", "")
        self.socket, self.wayland_lost, self.closing = None, None, False
        if self.wayland:
            path = os.path.join(env.get("XDG_RUNTIME_DIR", ""), self.wayland)  # an absolute name stays as it is
            try:
                self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.socket.connect(path)
            except OSError:
                self.socket = self.socket and self.socket.close()
        if self.socket:
            self.thread = threading.Thread(target=self._watch_wayland, daemon=True)
            self.thread.start()

    def _watch_wayland(self):
        try:
            while self.socket.recv(4096):
                pass  # nothing is asked of the compositor, so nothing should come
        except OSError:
            pass
        if not self.closing:
            self.wayland_lost = time.monotonic()

    def lost(self):
        """{"server": "x11" or "wayland", "name": its display's name, "at": when (time.monotonic())}, or None."""
        gone = [(self.held and self.held.lost, "x11", self.display), (self.wayland_lost, "wayland", self.wayland)]
        gone = sorted((at, server, name) for at, server, name in gone if at is not None)
        return {"server": gone[0][1], "name": gone[0][2], "at": gone[0][0]} if gone else None

    def close(self):
        """Ends the watching (again: nothing); after it, lost() is final."""
        if self.closing:
            return
        self.closing = True
        if self.held:
            self.held.close()
        if self.socket:
            self.socket.shutdown(socket.SHUT_RDWR)
            self.thread.join()
            self.socket.close()


class Seen:
    """What observe() has seen, shared by the program-reading thread's calls: the passes ended
    and each one's entry for the record, the pass running (its grant, its start and its
    sampler; None between passes), where SDL drew elsewhere and the desktop's words; when the
    program started, and the display server that went away during the run (Servers.lost(),
    with "after": seconds into the run), or None."""

    def __init__(self):
        self.passes, self.entries, self.now, self.elsewhere, self.desktop = [], [], None, "", ""
        self.started, self.lost = time.monotonic(), None


def observe(binary, shim, env, refused, out=None, servers=None, limit=None):
    """Runs the program with its passes sampled where SDL draws on the X display, its display
    servers watched (Servers); returns (exit status, what was Seen, the program.Watched). A pass
    the run ended in is cut short: its samples until then are judged. With limit (seconds), a
    program that has not ended by then is killed and program.Overdue raised."""
    seen, road = Seen(), compositor.Road(env)

    def on_grant(grant):
        if grant is None:
            return
        elsewhere = "" if road.output(grant.driver) else where(grant.driver, env, refused)
        sampler = None if elsewhere else road.sampler(grant.driver, PACE)
        seen.elsewhere = seen.elsewhere or elsewhere
        seen.desktop = seen.desktop or desktop(grant.driver, env, shimline.library(grant.version, grant.layers),
                                               road.sampled(grant.driver))
        seen.now = (grant, time.monotonic(), sampler)

    def on_line(text):
        if shimline.is_rate_line(text) and seen.now:
            (grant, start, sampler), seen.now = seen.now, None
            fps, end = shimline.frames_per_second(text), time.monotonic()
            if sampler is None:
                p, entry = xrecord.observed(grant, fps, start, end, why="SDL did not draw on the screen being watched")
            else:
                p, entry = xrecord.observed(grant, fps, start, end, sampler.stop(), sampler.failed, sampler.why(),
                                            sampler.place(), sampler.screen(), unit=sampler.unit)
            seen.passes.append(p)
            seen.entries.append(entry)

    seen.started = time.monotonic()
    watched = program.Watched(binary, shim, None, out or sys.stdout, on_grant, on_line, limit=limit)
    try:
        status = watched.finish()
    finally:
        now, seen.now = seen.now, None
        if now and now[2] is not None:
            now[2].stop()
    failure = shimline.init_failure(t for _, t in watched.grants)
    if failure and not seen.elsewhere:
        seen.elsewhere = no_video(failure, env, refused)
    if servers:
        servers.close()  # the run is over: whether a server went away during it is known now
    seen.lost = servers and servers.lost()
    if seen.lost:
        seen.lost["after"] = round(seen.lost["at"] - seen.started, 3)
    if now:
        (grant, start, sampler), end = now, min(time.monotonic(), seen.lost["at"] if seen.lost else float("inf"))
        cut = round(end - seen.started, 3)
        if sampler is None:
            p, entry = xrecord.observed(grant, None, start, end, why="SDL did not draw on the screen being watched",
                                        cut=cut)
        else:
            p, entry = xrecord.observed(grant, None, start, end, sampler.samples, sampler.failed, sampler.why(),
                                        sampler.place(), sampler.screen(), cut=cut, unit=sampler.unit)
        seen.passes.append(p)
        seen.entries.append(entry)
    return status, seen, watched
