# SPDX-License-Identifier: Zlib
"""flicker_test on a Linux console, watched through the display's own per-frame CRCs.

Many DRM drivers (and the virtual one, vkms) can report a CRC of every frame
their display pipe scans out, through debugfs (dri/N/crtc-M/crc). Before the
run the whole picture is written into the framebuffer and its CRC noted; then
every frame composed while a pass runs is either that picture or a frame
being drawn (on vkms, whose CRCs can be computed, each is checked to be the
whole picture, the picture at a fill front, or something else). Needs root,
debugfs, a CRTC that offers CRCs, and the console's framebuffer at 32 bits
per pixel and at least the program's 800 x 600. On a larger one SDL's fbcon
driver asks for 800 x 600, which DRM's framebuffer emulation takes without
changing what the display shows: the picture is drawn at the top left, in the
framebuffer's own rows.

    python3 -m harness.console BINARY --shim libgranted.so [--timeline PNG]
    python3 -m harness.console --replay RECORD.json [--timeline PNG]

A record of the X observer (its kind says so) is replayed as harness.x11 does, its strip
saved at --timeline's place.
"""
import argparse
import json
import os
import sys

from .common import cache, program, stopping
from .guest.drm import Unavailable
from .guest.observing import observe
from .judge import files


def main(argv):
    ap = argparse.ArgumentParser(prog="python3 -m harness.console", description=__doc__.split("\n")[0])
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--shim", help="the granted-surface shim, libgranted.so")
    ap.add_argument("--libdir", help="directory of the SDL 1.2 library to load first")
    ap.add_argument("--timeline", type=files.named,
                    help="PNG file for the timeline of refreshes; the run's record is kept beside it (.json)")
    ap.add_argument("--record", metavar="MARK",
                    help="no report: print the run's record as JSON after MARK, for whoever judges it (the "
                         "virtual machine's host)")
    ap.add_argument("--replay", type=files.named, metavar="RECORD",
                    help="no run: the report, and the timeline (an X record's strip), of a kept record")
    ap.add_argument("--json", type=files.named, metavar="FILE", help="write the report as JSON to FILE as well")
    ap.add_argument("--cpus", type=lambda text: [int(n) for n in text.split(",")], metavar="N,N",
                    help="the processor the program runs on in each pass (the observer stays on the first)")
    args = ap.parse_args(argv)
    if files.overwrites(args.json, args.timeline, args.replay):
        ap.error(files.overwrites(args.json, args.timeline, args.replay))
    # The record's and the report's modules load Pillow, which takes the guest a second: loaded
    # where needed, so that the program starts without waiting for them.
    if args.replay:
        from .guest.consolerecord import KIND, Record, kind_of, show
        from .judge import report
        try:
            if kind_of(args.replay) != KIND:
                from .xcapture import xrecord  # the X observer's record, read without its capture
                return xrecord.replay(args.replay, args.timeline, args.json)
            record = Record.load(args.replay)
            passes = record.passes()
        except (OSError, ValueError) as e:
            from .judge.checked import shown
            print(f"replaying {shown(args.replay)}: {shown(str(e))}", file=sys.stderr)
            return 2
        shown = show(record, passes, args.timeline)
        return 0 if report.keep(record.data(passes, None), args.json) and shown else 1
    if not args.binary or not args.shim:
        ap.error("a run needs the program and --shim")
    if args.record:  # where the guest has got to, for the host to tell: under emulation each step takes seconds
        print(f"{args.record}observer", flush=True)
    try:
        status, record = observe(args.binary, args.shim, args.libdir, cpus=args.cpus)
    except Unavailable as e:
        # No report: the program as it is, then one line saying why; the shim names the driver
        # SDL fell back to, or SDL's failure to start, which is the reason where no observer
        # could watch it anyway.
        watched = program.Watched(args.binary, args.shim, args.libdir, sys.stdout)
        status = watched.finish()
        from .guest.consolerecord import Record
        from .judge import elsewhere, shimline
        shim = [t for _, t in watched.grants]
        failure = shimline.init_failure(shim)
        fell_back = elsewhere.no_video(failure, os.environ) if failure else \
            elsewhere.unwatched(shimline.driver(shim), os.environ)
        record = Record(unavailable=fell_back or str(e), status=status, lines=watched.lines,
                        grants=watched.grants)
    if args.record:
        # The guest only captures: judging its record under emulation took half a minute.
        print(f"{args.record}ended", flush=True)
        print(f"{args.record}record {json.dumps(record)}", flush=True)
        return status
    from .guest.consolerecord import show
    from .judge import report
    passes = record.passes()
    shown = show(record, passes, args.timeline)
    kept = not args.timeline or cache.keep_record(record, files.record_file(args.timeline))
    if not report.keep(record.data(passes, status), args.json) or not kept or not shown:
        return status or 1
    return status


if __name__ == "__main__":
    sys.exit(stopping.run(main, sys.argv[1:], "flicker_test on the console"))

