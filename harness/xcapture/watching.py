# SPDX-License-Identifier: Zlib
"""The program watched on the X display: each full-screen pass sampled where SDL draws there;
libdecor's cairo plugin found where SDL2's Wayland driver would load it."""
import os
import sys
import time

from ..common import host, program
from ..judge import shimline
from ..judge.elsewhere import desktop, where
from . import sampling, xrecord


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


class Seen:
    """What observe() has seen, shared by the program-reading thread's calls: the passes ended
    and each one's entry for the record, the pass running (its grant, its start and its
    sampler; None between passes), where SDL drew elsewhere and the desktop's words."""

    def __init__(self):
        self.passes, self.entries, self.now, self.elsewhere, self.desktop = [], [], None, "", ""


def observe(binary, shim, env, refused, out=None, limit=None):
    """Runs the program with its passes sampled where SDL draws on the X display; returns
    (exit status, what was Seen, the program.Watched). With limit (seconds), a program that has
    not ended by then is killed and program.Overdue raised."""
    seen = Seen()

    def on_grant(grant):
        if grant is None:
            return
        elsewhere = where(grant.driver, env, refused)
        sampler = None if elsewhere else sampling.Sampler(env["DISPLAY"], 0, PACE)
        seen.elsewhere = seen.elsewhere or elsewhere
        seen.desktop = seen.desktop or desktop(grant.driver, env, shimline.library(grant.version))
        seen.now = (grant, time.monotonic(), sampler)

    def on_line(text):
        if shimline.is_rate_line(text) and seen.now:
            (grant, start, sampler), seen.now = seen.now, None
            fps, end = shimline.frames_per_second(text), time.monotonic()
            if sampler is None:
                p, entry = xrecord.observed(grant, fps, start, end, why="SDL did not draw on the screen being watched")
            else:
                p, entry = xrecord.observed(grant, fps, start, end, sampler.stop(), sampler.failed, sampler.why(),
                                            sampler.place(), sampler.screen())
            seen.passes.append(p)
            seen.entries.append(entry)

    watched = program.Watched(binary, shim, None, out or sys.stdout, on_grant, on_line, limit=limit)
    try:
        status = watched.finish()
    finally:
        if seen.now and seen.now[2] is not None:
            seen.now[2].stop()
        seen.now = None
    return status, seen, watched
