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
    python3 -m harness.x11 --replay RECORD.json [--picture STRIP.png]

With --picture the run's record is kept beside the strip (.json), from which --replay makes
the report and the strip again.
"""
import argparse
import os
import sys

from .common import cache, host, program, runlock, stopping
from .judge import files, report, shimline
from .xcapture import modes, xlib, xrecord
from .judge.elsewhere import libdecor_death
from .xcapture.watching import Servers, libdecor_cairo, observe


def _give_back(display, before, how):
    """The display's mode set back where the program left it changed (killed, SDL_Quit never ran), said in a line."""
    with stopping.held():
        said = modes.give_back(display, before, how)
    if said:
        print(said, file=sys.stderr, flush=True)


# A run takes about 16 s, the same where SDL draws elsewhere; one that has not ended in four
# times that, on a server that never answered, is waiting for it and would wait for ever.
UNANSWERED_LIMIT = 60


def main(argv):
    ap = argparse.ArgumentParser(prog="python3 -m harness.x11", description=__doc__.split("\n")[0])
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--shim", help="the granted-surface shim, libgranted.so")
    ap.add_argument("--picture", type=files.named,
                    help="PNG file for the picture strip; the run's record is kept beside it (.json)")
    ap.add_argument("--replay", type=files.named, metavar="RECORD",
                    help="no run: the report, and the strip, of a kept record")
    ap.add_argument("--json", type=files.named, metavar="FILE", help="write the report as JSON to FILE as well")
    args = ap.parse_args(argv)
    if files.overwrites(args.json, args.picture, args.replay):
        ap.error(files.overwrites(args.json, args.picture, args.replay))
    if args.replay:
        with runlock.outputs(args.picture):
            return xrecord.replay(args.replay, args.picture, args.json)
    if not args.binary or not args.shim:
        ap.error("a run needs the program and --shim")
    # For the whole run: a second run on this display would sample this one's program, and
    # one with the same picture would write over its record. The picture first: a run that
    # waits for both (run.sh twice) says the files it will replace.
    with runlock.outputs(args.picture), runlock.display(os.environ.get("DISPLAY", "")):
        return watch(args)


def unanswered_limit(env):
    """Seconds the program may run for on an X server that does not answer: FLICKER_X_LIMIT,
    else UNANSWERED_LIMIT."""
    try:
        limit = float(env.get("FLICKER_X_LIMIT", ""))
    except ValueError:
        return UNANSWERED_LIMIT
    return limit if 0 < limit < float("inf") else UNANSWERED_LIMIT


def watch(args):
    env = os.environ
    display = env.get("DISPLAY", "")
    held = []  # the check's connection, kept through the run: the server neither resets nor goes unnoticed
    refused = xlib.refusal(display, held) if display else "is not set"
    limit = unanswered_limit(env) if display and refused == xlib.NO_ANSWER else None
    if display and refused:
        print(f"The X server DISPLAY={display} {refused}: the program runs anyway, and SDL draws "
              f"wherever it can{f'; it is stopped if it has not ended in {limit:g} s' if limit else ''}.",
              file=sys.stderr, flush=True)
    servers = Servers(held[0] if held else None, env)
    before = modes.taken(display) if display and not refused else None
    try:
        status, seen, watched = observe(args.binary, args.shim, env, refused, servers=servers, limit=limit)
    except program.Overdue:
        print(f"flicker_test had not ended {limit:g} s after its start (the X server DISPLAY={display} does not "
              "answer): it was stopped, and nothing is reported.", file=sys.stderr, flush=True)
        return 1
    except stopping.Interrupted:
        if not servers.lost():
            _give_back(display, before, "was stopped")
        raise
    finally:
        servers.close()
    if not servers.lost():
        _give_back(display, before, "was stopped" if status < 0 else "ended")
    driver = next((g.driver for g in map(shimline.full_screen_grant, (t for _, t in watched.grants)) if g),
                  env.get("SDL_VIDEODRIVER", "").lower())
    record = xrecord.XRecord.of(status, watched.lines, watched.grants, display, host.native_arch(), seen.entries,
                                seen.elsewhere, seen.desktop, libdecor_death(driver, libdecor_cairo(env)), seen.lost)
    shown = xrecord.show(record, seen.passes, args.picture)
    kept = not args.picture or cache.keep_record(record, files.record_file(args.picture))
    if not report.keep(record.data(seen.passes, status), args.json) or not kept or not shown:
        return status or 1
    return status or (1 if seen.lost else 0)  # a report of the run up to then


if __name__ == "__main__":
    sys.exit(stopping.run(main, sys.argv[1:], "flicker_test on the X display"))

