# SPDX-License-Identifier: Zlib
"""flicker_test in a QEMU virtual machine on a Linux framebuffer, its screen watched.

The guest boots the machine's own Debian kernel with a small busybox
initramfs built here, mounts the host's root read-only over 9p and runs the
host's very binary and libraries on SDL's framebuffer console driver. For
another architecture (arm64) it boots Debian's kernel of that architecture
and runs on the sysroot of Debian's packages the program was built on, with
the host's root beside it.
Its lines come back over the serial console. On the emulated cards the host
samples the screen with QMP screendumps all through the run; on vkms, the
kernel's virtual display, the guest runs the console observer
(harness.console), which reads the CRC of every frame the display composes
and sends its record back over the same console.
"""
import os
import sys

from .common import stopping
from .guest import consolerecord
from .judge import report
from .machine import kernel, original
from .machine.platforms import missing
from .machine.stacks import LIBRARY_RUNS, STACKS
from .machine.vmachine import Machine
from .machine.vmrun import closing, named_library, where


def main(argv):
    """Runs flicker_test in the machine for a person: its lines as they come, then what the screen showed."""
    import argparse
    ap = argparse.ArgumentParser(prog="python3 -m harness.vm", description=main.__doc__)
    ap.add_argument("binary")
    ap.add_argument("--stack", choices=sorted(STACKS), default="vkms",
                    help="the display (default vkms, the one that flips)")
    ap.add_argument("--library", choices=sorted(LIBRARY_RUNS),
                    help="the SDL 1.2 library: original (on SDL's fbcon driver) or compat, the SDL2-backed one (on "
                         "SDL2's KMSDRM driver; vkms only); default: the one LD_LIBRARY_PATH names, else original")
    ap.add_argument("--libdir", help="directory of that SDL 1.2 library (default: the system's; for the original "
                                     "where it has none, Debian 12's fetched into the cache)")
    ap.add_argument("--arch", help="the machine's architecture, the binary's (default: this machine's)")
    ap.add_argument("--sysroot", help="for another architecture, the sysroot the binary was built on")
    ap.add_argument("--shim", required=True, help="the granted-surface shim, libgranted.so")
    ap.add_argument("--picture", required=True,
                    help="PNG file for the picture strip, or for vkms the timeline of composed refreshes")
    ap.add_argument("--json", metavar="FILE", help="write the report as JSON to FILE as well")
    args = ap.parse_args(argv)
    lacks = missing(args.stack, args.arch, args.sysroot)
    named = None if args.libdir or (args.arch or kernel.native_arch()) != kernel.native_arch() else \
        named_library(os.environ.get("LD_LIBRARY_PATH", ""))
    if named and not args.library and (named[0] == "original" or STACKS[args.stack].crc):
        args.library = named[0]
    args.library = args.library or "original"
    if named and named[0] == args.library:
        args.libdir = named[1]
    elif named:
        print(f"LD_LIBRARY_PATH names {'the SDL2-backed' if named[0] == 'compat' else 'the original'} SDL 1.2 "
              f"library ({named[1]}), but the machine runs the {args.library} one instead"
              + (f": the SDL2-backed one runs on vkms, not {args.stack}" if named[0] == "compat" else ""),
              file=sys.stderr, flush=True)
    if args.library == "compat":
        args.libdir = args.libdir or original.library_dir("compat", args.arch, args.sysroot)
        if not STACKS[args.stack].crc:
            lacks = "; ".join(filter(None, [lacks, f"the SDL2-backed library runs on vkms, not {args.stack}"]))
        elif args.libdir is None:
            lacks = "; ".join(filter(None, [lacks, "no SDL2-backed SDL 1.2 library (libsdl1.2-compat)"]))
    else:
        try:
            args.libdir = args.libdir or original.library_dir("original", args.arch, args.sysroot)
            library = os.path.join(args.libdir, "libSDL-1.2.so.0")
            if not os.path.isfile(library) or original.is_compat(library):
                raise original.Unavailable(f"none in {args.libdir}")
        except original.Unavailable as e:
            lacks = "; ".join(filter(None, [lacks, f"no original SDL 1.2 library: {e}"]))
    if lacks:
        print(f"flicker_test in a virtual machine: {lacks}", file=sys.stderr)
        return 1
    crc, run = STACKS[args.stack].crc, LIBRARY_RUNS[args.library]
    print(f"The machine runs the {'SDL2-backed' if args.library == 'compat' else 'original'} SDL 1.2 library of "
          f"{args.libdir}.", file=sys.stderr, flush=True)
    try:
        with Machine(args.stack, args.binary, args.libdir, args.shim, arch=args.arch, root=args.sysroot,
                     say=lambda text: print(text, file=sys.stderr, flush=True), **run) as machine:
            shown = 0
            while True:
                machine.wait(lambda: len(machine.lines) > shown or machine.program_ended(), "the program's next line")
                for _, text in machine.lines[shown:]:
                    print(text, flush=True)
                shown = len(machine.lines)
                if machine.program_ended():
                    break
            status, _, stderr, _ = machine.finish()
            sys.stderr.write(stderr)
            passes, record, said = machine.passes(), machine.record(), machine.report()
    except (AssertionError, RuntimeError) as e:
        print(f"flicker_test in a virtual machine: {e}", file=sys.stderr)
        return 1
    place = where(args.stack, args.arch)
    if record is not None:
        record["where"] = place  # kept with it, for the timeline of a replay
        died = ""  # the guest's observer reported it, as the record says
    else:
        died = report.death(status, [t for _, t in machine.lines], [t for _, t in machine.granted], shell=True)
    print("\n".join(closing(crc, record, said, passes, args.picture, died, place)), flush=True)
    if record is not None:
        kept = consolerecord.record_file(args.picture)
        consolerecord.save(record, kept)
        print(f"Record of what the display showed (scripts/run.sh --replay makes the report again): {kept}", flush=True)
    if crc:
        data = consolerecord.run_data(record or consolerecord.Record(unavailable="the guest sent none"), status, "vm")
    else:
        data = report.run_data("vm", status, passes)
    if not report.keep(data, args.json):
        return status or 1
    return status


if __name__ == "__main__":
    sys.exit(stopping.run(main, sys.argv[1:], "flicker_test in a virtual machine"))

