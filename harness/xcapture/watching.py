# SPDX-License-Identifier: Zlib
"""The program watched on the X display: each full-screen pass sampled where SDL draws there,
and where it drew elsewhere, in words."""
import os
import sys
import time

from ..common import host, program
from ..judge import shimline
from . import sampling, xrecord


PACE = 0.25  # seconds at most between samples: a few a second, so that the X server keeps drawing the program


# Where each SDL video driver draws, in words.
DRAWS = {
    "x11": "on the X display DISPLAY={DISPLAY}",
    "caca": "as text in this terminal",
    "aalib": "as text in this terminal",
    "dummy": "into memory only, on no screen",
    "offscreen": "into memory only, on no screen",
    "wayland": "through SDL2's own Wayland driver, on the Wayland compositor WAYLAND_DISPLAY={WAYLAND_DISPLAY}",
    "fbcon": "on this machine's console framebuffer",
    "kmsdrm": "on this machine's console, through KMS",
}
COMPAT_FROM, library = shimline.COMPAT_FROM, shimline.library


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


def libdecor_death(driver, env):
    """Where the program died on SDL2's Wayland driver with libdecor's cairo plugin there, what
    to blame and the ways round it, in words; or ""."""
    plugin = libdecor_cairo(env) if driver == "wayland" else None
    if plugin is None:
        return ""
    return (f"SDL2's Wayland driver draws its window's decorations through libdecor, here with its cairo plugin "
            f"({plugin}), which this libdecor is known to crash in (libdecor_frame_commit) when the window "
            "changes size. Ways round it: SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR=0 scripts/run.sh (no decorations), "
            "or the X road, SDL_VIDEODRIVER=x11 scripts/run.sh, through Xwayland.")


def where(driver, env, refused=""):
    """Where SDL drew with driver, in words, and why the X display was not watched, or "" where it
    was; refused says how the X server turned this process away ("" where it let it in)."""
    said = DRAWS.get(driver, f"through its {driver} driver").format(
        DISPLAY=env.get("DISPLAY", ""), WAYLAND_DISPLAY=env.get("WAYLAND_DISPLAY", ""))
    if driver == "x11" and not refused:
        return ""
    display = env.get("DISPLAY", "")
    if not display:
        return f"SDL drew {said}, and DISPLAY is not set"
    if driver == "wayland":
        return f"SDL drew {said}, whose windows an X client cannot capture, not on its X server DISPLAY={display}"
    if driver == "x11":  # the display it drew on is the one that turned us away
        return f"SDL drew {said}, which {refused}"
    return f"SDL drew {said}, not on the X display DISPLAY={display}" + (f", which {refused}" if refused else "")


class Seen:
    """What observe() has seen, shared by the program-reading thread's calls: the passes ended
    and each one's entry for the record, the pass running (its grant, its start and its
    sampler; None between passes), where SDL drew elsewhere and the desktop's words."""

    def __init__(self):
        self.passes, self.entries, self.now, self.elsewhere, self.desktop = [], [], None, "", ""


def observe(binary, shim, env, refused, out=None):
    """Runs the program with its passes sampled where SDL draws on the X display; returns
    (exit status, what was Seen, the program.Watched)."""
    seen = Seen()

    def on_grant(grant):
        if grant is None:
            return
        elsewhere = where(grant.driver, env, refused)
        sampler = None if elsewhere else sampling.Sampler(env["DISPLAY"], 0, PACE)
        seen.elsewhere = seen.elsewhere or elsewhere
        seen.desktop = seen.desktop or desktop(grant.driver, env, library(grant.version))
        seen.now = (grant, time.monotonic(), sampler)

    def on_line(text):
        if shimline.RATE_LINE in text and seen.now:  # after a text driver's codes, too
            (grant, start, sampler), seen.now = seen.now, None
            fps, end = shimline.frames_per_second(text), time.monotonic()
            if sampler is None:
                p, entry = xrecord.observed(grant, fps, start, end, why="SDL did not draw on the screen being watched")
            else:
                p, entry = xrecord.observed(grant, fps, start, end, sampler.stop(), sampler.failed, sampler.why(),
                                            sampler.place(), sampler.screen())
            seen.passes.append(p)
            seen.entries.append(entry)

    watched = program.Watched(binary, shim, None, out or sys.stdout, on_grant, on_line)
    try:
        status = watched.finish()
    finally:
        if seen.now and seen.now[2] is not None:
            seen.now[2].stop()
        seen.now = None
    return status, seen, watched


def desktop(driver, env, which):
    """On a Wayland desktop, which library talked to which server, and what can be captured there."""
    wayland = env.get("WAYLAND_DISPLAY")
    if not wayland:
        return ""
    if driver == "x11":
        return (f"On this Wayland desktop ({wayland}), {which} talked to its X server, DISPLAY={env['DISPLAY']}"
                " (Xwayland), which hands out no picture of the whole screen: each sample is the program's own"
                " window as the X server holds it, not what the compositor put on the screen.")
    if driver == "wayland":
        return (f"On this Wayland desktop ({wayland}), {which} talked to the compositor itself through SDL2's "
                "Wayland driver; no X client can capture its window, so the screen was not sampled.")
    return ""

