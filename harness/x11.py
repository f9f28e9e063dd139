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

from .common import host, stopping
from .judge import charts, report, shimline
from .xcapture import xlib
from .xcapture.watching import libdecor_death, library, observe


def main(argv):
    ap = argparse.ArgumentParser(prog="python3 -m harness.x11", description=__doc__.split("\n")[0])
    ap.add_argument("binary")
    ap.add_argument("--shim", required=True, help="the granted-surface shim, libgranted.so")
    ap.add_argument("--picture", help="PNG file for the picture strip")
    ap.add_argument("--json", metavar="FILE", help="write the report as JSON to FILE as well")
    args = ap.parse_args(argv)
    env = os.environ
    display = env.get("DISPLAY", "")
    refused = xlib.refusal(display) if display else "is not set"
    if display and refused:
        print(f"The X server DISPLAY={display} {refused}: the program runs anyway, and SDL draws "
              "wherever it can.", file=sys.stderr, flush=True)
    status, passes, elsewhere, said, watched = observe(args.binary, args.shim, env, refused)
    driver = next((g.driver for g in map(shimline.full_screen_grant, (t for _, t in watched.grants)) if g),
                  env.get("SDL_VIDEODRIVER", "").lower())
    died = report.death(status, [t for _, t in watched.lines], [t for _, t in watched.grants])
    lines = [died, died and libdecor_death(driver, env)] + report.lines(passes)
    if said:
        lines.append(said)
    unavailable = elsewhere or ("" if passes else "the program made no full-screen pass")
    if unavailable:
        lines.append(f"No report of what the screen showed: {unavailable}.")
    print("\n".join(filter(None, lines)), flush=True)
    if args.picture and passes and all(p.samples for p in passes):
        where = f"On the X display DISPLAY={display}, {host.native_arch()}: {library(passes[0].version)}"
        charts.strip(passes, where).save(args.picture)
        print(f"{charts.STRIP_LINE}: {args.picture}", flush=True)
    if not report.keep(report.run_data("x11", status, passes, unavailable, lines[:2] + [said]), args.json):
        return status or 1
    return status


if __name__ == "__main__":
    sys.exit(stopping.run(main, sys.argv[1:], "flicker_test on the X display"))

