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

from .common import cache, runlock, stopping
from .guest import consolerecord
from .judge import files, report
from .machine.platforms import missing
from .machine.stacks import LIBRARY_RUNS, STACKS
from .machine.vmachine import Machine
from .judge.vmreport import closing, picture
from .machine.vmrun import library_choice, library_name, where


def arguments(argv):
    """The command line, for main's doc."""
    import argparse
    ap = argparse.ArgumentParser(prog="python3 -m harness.vm", description=main.__doc__)
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--stack", choices=sorted(STACKS), default="vkms",
                    help="the display (default vkms, the one that flips)")
    ap.add_argument("--library", choices=sorted(LIBRARY_RUNS),
                    help="the SDL 1.2 library: original (on SDL's fbcon driver) or compat, the SDL2-backed one (on "
                         "SDL2's KMSDRM driver; vkms only); default: the one LD_LIBRARY_PATH names, else original")
    ap.add_argument("--libdir", help="directory of that SDL 1.2 library (default: the system's; for the original "
                                     "where it has none, Debian 12's fetched into the cache)")
    ap.add_argument("--arch", help="the machine's architecture, the binary's (default: this machine's)")
    ap.add_argument("--sysroot", help="for another architecture, the sysroot the binary was built on")
    ap.add_argument("--shim", help="the granted-surface shim, libgranted.so")
    ap.add_argument("--picture", type=files.named,
                    help="PNG file for the picture strip, or for vkms the timeline of composed refreshes")
    ap.add_argument("--json", type=files.named, metavar="FILE", help="write the report as JSON to FILE as well")
    ap.add_argument("--which-library", action="store_true",
                    help="print the SDL 1.2 library the machine would run (original or compat) and run nothing")
    args = ap.parse_args(argv)
    needed = [name for name, given in (("binary", args.binary), ("--shim", args.shim), ("--picture", args.picture))
              if given is None]
    if needed and not args.which_library:
        ap.error(f"the following arguments are required: {', '.join(needed)}")
    if files.overwrites(args.json, args.picture):
        ap.error(files.overwrites(args.json, args.picture))
    return args


def watch(args, library):
    """Runs the machine, the program's lines printed as they come: (its status, its lines, the
    shim's, the passes, the guest's record, the accelerator it ran under)."""
    with Machine(args.stack, args.binary, library.libdir, args.shim, arch=args.arch, root=args.sysroot,
                 say=lambda text: print(text, file=sys.stderr, flush=True), **LIBRARY_RUNS[library.name]) as machine:
        shown = 0
        while True:
            machine.wait(lambda: len(machine.lines) > shown or machine.program_ended(), "the program's next line",
                         "of the line before it" if shown else "of QEMU's start")
            for _, text in machine.lines[shown:]:
                print(text, flush=True)
            shown = len(machine.lines)
            if machine.program_ended():
                break
        status, lines, stderr, granted = machine.finish()
        sys.stderr.write(stderr)
        return status, lines, granted, machine.passes(), machine.record(), machine.accel


def tell(args, status, lines, granted, passes, record, accel):
    """What the screen showed, after the program's lines: the report, the picture, the record
    kept; the run's status, or 1 where the report could not be written."""
    crc, place = STACKS[args.stack].crc, where(args.stack, args.arch, accel)
    if record is not None:
        record["where"], record["accel"] = place, accel  # kept with it, for the timeline of a replay
        died = ""  # the guest's observer reported it, as the record says
    else:
        died = report.death(status, lines, granted, shell=True)
    print("\n".join(closing(crc, record, passes, died)), flush=True)
    shown = picture(crc, record, passes, args.picture, place)
    if shown:
        print(shown, flush=True)
    kept = record is None or cache.keep_record(record, files.record_file(args.picture))
    if crc:
        data = (record or consolerecord.Record(unavailable="the guest sent none")).data(passes, status, "vm")
    else:
        data = report.run_data("vm", status, passes)
    if not report.keep(data, args.json) or not kept or passes and not shown:
        return status or 1
    return status


def main(argv):
    """Runs flicker_test in the machine for a person: its lines as they come, then what the screen showed."""
    args = arguments(argv)
    path = os.environ.get("LD_LIBRARY_PATH", "")
    if args.which_library:
        print(library_name(args.library, args.libdir, args.stack, args.arch, path)[0])
        return 0
    lacks = missing(args.stack, args.arch, args.sysroot)
    library = library_choice(args.library, args.libdir, args.stack, args.arch, args.sysroot, path)
    if library.note:
        print(library.note, file=sys.stderr, flush=True)
    lacks = "; ".join(filter(None, [lacks, library.lacks]))
    if lacks:
        print(f"flicker_test in a virtual machine: {lacks}", file=sys.stderr)
        return 1
    print(f"The machine runs the {'SDL2-backed' if library.name == 'compat' else 'original'} SDL 1.2 library of "
          f"{library.libdir}.", file=sys.stderr, flush=True)
    # From the machine's start to its record kept: a run beside it with the same picture waits.
    with runlock.outputs(args.picture):
        try:
            ran = watch(args, library)
        except RuntimeError as e:  # MachineError and QEMU failing to start among them
            print(f"flicker_test in a virtual machine: {e}", file=sys.stderr)
            return 1
        return tell(args, *ran)


if __name__ == "__main__":
    sys.exit(stopping.run(main, sys.argv[1:], "flicker_test in a virtual machine"))

