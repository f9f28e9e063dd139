# SPDX-License-Identifier: Zlib
"""flicker_test on a desktop, watched through the X server, then a report of what it showed.

The program runs as it is, in this environment, its lines passed on as they
come. The granted-surface shim tells when each full-screen pass starts and
which video driver SDL draws through; while a pass runs on the X display, the
picture is found on the screen and captured now and then, and after the run
each pass is reported: where SDL drew, what it was granted, how many samples
caught a frame being drawn, and what that means. Where SDL drew somewhere the
X server cannot show (text in the terminal, memory only, a Wayland surface),
the report says so instead.

    python3 -m harness.x11 BINARY --shim libgranted.so --picture STRIP.png
"""
import argparse
import os
import sys
import time

from . import program, report, screen, xserver

PACE = 0.25  # seconds at most between samples: a few a second, so that the X server keeps drawing the program
SWITCH = 0.25  # seconds after a grant in which the screen may still show the mode change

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


COMPAT_FROM = (1, 2, 50)  # sdl12-compat's first version: the original SDL 1.2 ends at 1.2.15


def library(version):
    """The SDL 1.2 library of that version (major, minor, patch), in words; None: not known."""
    if version is None:
        return "the SDL 1.2 library"
    number = ".".join(map(str, version))
    if version >= COMPAT_FROM:
        return f"the SDL2-backed SDL 1.2 library (sdl12-compat {number})"
    return f"the original SDL 1.2 library ({number})"


def where(driver, env, answers):
    """Where SDL drew with driver, in words, and why the X display was not watched, or "" where it was."""
    said = DRAWS.get(driver, f"through its {driver} driver").format(
        DISPLAY=env.get("DISPLAY", ""), WAYLAND_DISPLAY=env.get("WAYLAND_DISPLAY", ""))
    if driver == "x11" and answers:
        return ""
    display = env.get("DISPLAY", "")
    if not display:
        return f"SDL drew {said}, and DISPLAY is not set"
    if driver == "wayland":
        return f"SDL drew {said}, whose windows an X client cannot capture, not on its X server DISPLAY={display}"
    return f"SDL drew {said}, not on the X display DISPLAY={display}" + ("" if answers else ", which does not answer")


def observe(binary, shim, env, answers, out=sys.stdout):
    """Runs the program with its passes sampled where SDL draws on the X display; returns
    (exit status, passes, what the X display did not show, desktop words)."""
    state = {"passes": [], "elsewhere": "", "desktop": ""}

    def on_grant(grant):
        if grant is None:
            return
        elsewhere = where(grant.driver, env, answers)
        sampler = None if elsewhere else xserver.Sampler(env["DISPLAY"], 0, PACE)
        state["elsewhere"] = state["elsewhere"] or elsewhere
        state["desktop"] = state["desktop"] or desktop(grant.driver, env, library(grant.version))
        state["now"] = (grant, time.monotonic(), sampler)

    def on_line(text):
        if "Frames per second:" in text and "now" in state:  # after a text driver's codes, too
            grant, start, sampler = state.pop("now")
            if sampler is None:
                p = screen.Pass(grant.flags, [], driver=grant.driver,
                                why="SDL did not draw on the screen being watched")
            else:
                samples = sampler.stop()
                p = screen.Pass.of(grant.flags, samples, start, time.monotonic(), SWITCH, driver=grant.driver,
                                   failed=sampler.failed, why=sampler.why())
            state["passes"].append(p)

    watched = program.Watched(binary, shim, None, out, on_grant, on_line)
    try:
        status = watched.finish()
    finally:
        if "now" in state and state["now"][2] is not None:
            state.pop("now")[2].stop()
    return status, state["passes"], state["elsewhere"], state["desktop"]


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


def main(argv):
    ap = argparse.ArgumentParser(prog="python3 -m harness.x11", description=__doc__.split("\n")[0])
    ap.add_argument("binary")
    ap.add_argument("--shim", required=True, help="the granted-surface shim, libgranted.so")
    ap.add_argument("--picture", required=True, help="PNG file for the picture strip")
    args = ap.parse_args(argv)
    env = os.environ
    display = env.get("DISPLAY", "")
    answers = bool(display) and xserver.answers(display)
    if display and not answers:
        print(f"The X server DISPLAY={display} does not answer: the program runs anyway, and SDL draws "
              "wherever it can.", file=sys.stderr, flush=True)
    status, passes, elsewhere, said = observe(args.binary, args.shim, env, answers)
    lines = report.lines(passes)
    if said:
        lines.append(said)
    if elsewhere:
        lines.append(f"No report of what the screen showed: {elsewhere}.")
    elif not passes:
        lines.append("No report of what the screen showed: the program made no full-screen pass.")
    print("\n".join(lines), flush=True)
    if passes and all(p.samples for p in passes):
        screen.strip(passes).save(args.picture)
        print(f"{screen.STRIP_LINE}: {args.picture}", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
