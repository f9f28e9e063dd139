# SPDX-License-Identifier: Zlib
"""flicker-test-report: run flicker_test and say what the screen showed.

The installed program is run and watched where it draws, on this X display or this Linux
console, as scripts/run.sh does from the source tree; the report on standard output after the
program's lines, and as JSON where asked. Its exit status says whether the screen showed what
the grants predict (report.outcome)."""
import argparse
import json
import os
import sys

from .common import scratch
from .judge import files, report
from . import console, x11


def on_desktop(env):
    """Whether SDL draws on a desktop here: an X display, or a Wayland one, and no other driver asked for."""
    return bool(env.get("DISPLAY") or env.get("WAYLAND_DISPLAY")) and \
        env.get("SDL_VIDEODRIVER", "x11").lower() in ("x11", "wayland")


def main(argv, program, shim):
    ap = argparse.ArgumentParser(
        prog="flicker-test-report", description=__doc__.split("\n")[0].split(": ", 1)[1],
        epilog="On X the screen is sampled; on a console, as root, the display's frame CRCs are read from debugfs. "
               "See flicker-test-report(1).")
    ap.add_argument("--json", type=files.named, metavar="FILE", help="write the report as JSON to FILE as well")
    ap.add_argument("--picture", type=files.named, metavar="FILE",
                    help="PNG file for the strip of screen samples (X) or the timeline of refreshes (console); "
                         "the run's record is kept beside it (.json)")
    ap.add_argument("--program", metavar="PATH", default=program, help=f"the program to run (default {program})")
    args = ap.parse_args(argv)
    with scratch.held("flicker-test-report.") as tmp:
        kept = os.path.join(tmp, "report.json")
        observer = [args.program, "--shim", shim, "--json", kept]
        if on_desktop(os.environ):
            x11.main(observer + (["--picture", args.picture] if args.picture else []))
        else:
            console.main(observer + (["--timeline", args.picture] if args.picture else []))
        try:
            with open(kept) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            print(f"flicker-test-report: the observer left no report: {e}", file=sys.stderr)
            return 2
    return report.outcome(data) if report.keep(data, args.json) else 2
