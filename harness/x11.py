# SPDX-License-Identifier: Zlib
"""flicker_test on an X display, watched through the X server, then a report of what it showed.

The program runs as it is, in this environment, its lines passed on as they
come. The granted-surface shim tells when each full-screen pass starts; while
a pass runs, the program's window is captured now and then (xwd), and after
the run each pass is reported: what it was granted, how many samples caught a
frame being drawn, and what that means.

    python3 -m harness.x11 BINARY --shim libgranted.so --picture STRIP.png
"""
import argparse
import os
import shutil
import sys
import time

from . import program, report, screen, xserver

PACE = 0.25  # seconds at most between samples: a few a second, so that the X server keeps drawing the program


def observe(binary, shim, display, out=sys.stdout):
    """Runs the program with its passes sampled; returns (exit status, passes)."""
    sampling = {}

    def on_grant(flags):
        # SDL has mapped its window by the time the mode request returns; a desktop may
        # show it anywhere, and a larger screen around it.
        region = xserver.program_window(display, "flicker_test", 800, 600) or centred(display)
        sampling["now"] = (flags, time.monotonic(), xserver.Sampler(display, 0, PACE, region))

    def on_line(text):
        if text.startswith("Frames per second") and "now" in sampling:
            flags, start, sampler = sampling.pop("now")
            sampling.setdefault("passes", []).append(
                screen.Pass.of(flags, sampler.stop(), start, time.monotonic()))

    watched = program.Watched(binary, shim, None, out, on_grant, on_line)
    try:
        status = watched.finish()
    finally:
        if "now" in sampling:
            sampling.pop("now")[2].stop()
    return status, sampling.get("passes", [])


def centred(display):
    width, height = xserver.screen_size(display)
    return max(0, (width - 800) // 2), max(0, (height - 600) // 2), min(800, width), min(600, height)


def missing():
    lacks = [f"{tool} ({package})" for tool, package in (("xwd", "x11-apps"), ("xwininfo", "x11-utils"))
             if shutil.which(tool) is None]
    return f"no {' and no '.join(lacks)} to capture the screen with" if lacks else ""


def main(argv):
    ap = argparse.ArgumentParser(prog="python3 -m harness.x11", description=__doc__.split("\n")[0])
    ap.add_argument("binary")
    ap.add_argument("--shim", required=True, help="the granted-surface shim, libgranted.so")
    ap.add_argument("--picture", required=True, help="PNG file for the picture strip")
    args = ap.parse_args(argv)
    display = os.environ.get("DISPLAY", "")
    why = missing() or ("" if display else "DISPLAY is not set")
    if why:
        status = program.Watched(args.binary, out=sys.stdout).finish()
        print(f"No report of what the screen showed: {why}.", flush=True)
        return status
    status, passes = observe(args.binary, args.shim, display)
    print("\n".join(report.lines(passes)), flush=True)
    if passes and all(p.samples for p in passes):
        screen.strip(passes).save_png(args.picture)
        print(f"{screen.STRIP_LINE}: {args.picture}", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
