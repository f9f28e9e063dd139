# SPDX-License-Identifier: Zlib
"""flicker_test on a Linux console, watched through the display's own per-frame CRCs.

Many DRM drivers (and the virtual one, vkms) can report a CRC of every frame
their display pipe scans out, through debugfs (dri/N/crtc-M/crc). Before the
run the whole picture is written into the framebuffer and its CRC noted; then
every frame composed while a pass runs is either that picture or a frame
being drawn. Needs root, debugfs, a CRTC that offers CRCs, and the console's
framebuffer at the program's 800 x 600, 32 bits per pixel.

    python3 -m harness.console BINARY --shim libgranted.so [--timeline PNG]
"""
import argparse
import fcntl
import glob
import json
import os
import re
import select
import struct
import sys
import threading
import time

from . import program, report, screen

DRI = "/sys/kernel/debug/dri"
WIDTH, HEIGHT, BPP = 800, 600, 32  # the mode the program asks for
SETTLE = 30        # refreshes in a row showing one CRC make the reference: longer than a cursor blink
SETTLE_LIMIT = 10  # seconds the reference may take
FBCON_BLINK = "/sys/class/graphics/fbcon/cursor_blink"
# CRC entries of one composition arrive together; the next composition's come at
# least a refresh later. Closer than this (seconds) and equal: one composition.
TOGETHER = 0.004


class Unavailable(RuntimeError):
    """No CRC report can be made here; the message says why."""


def crtc_crc():
    """The crc directory (dri/CARD/crtc-PIPE/crc) of the first active CRTC that offers CRCs."""
    if not os.path.isdir(DRI):
        raise Unavailable(f"{DRI} is missing: debugfs is not mounted, or there is no DRM display")
    for card in sorted(glob.glob(os.path.join(DRI, "[0-9]*"))):
        try:
            state = open(os.path.join(card, "state")).read()
        except OSError:
            state = ""
        for control in sorted(glob.glob(os.path.join(card, "crtc-*", "crc", "control"))):
            name = os.path.basename(os.path.dirname(os.path.dirname(control)))
            block = re.search(rf": {re.escape(name)}\n((?:\t.*\n)*)", state)
            if block is None or "\tactive=1" in block[1]:
                return os.path.dirname(control)
    raise Unavailable("no active display pipe (CRTC) here offers frame CRCs in debugfs")


class Refreshes:
    """The CRTC's refresh counter, the one its CRC entries are numbered by, read through the
    DRM device. Opening it makes us the display's master when nobody is, and a master keeps
    fbdev from panning, so we give that up at once and only ever ask for the count."""
    WAIT_VBLANK, DROP_MASTER = 0xC018643A, 0x641F

    def __init__(self, crc_dir):
        pipe = int(os.path.basename(os.path.dirname(crc_dir))[len("crtc-"):])
        card = os.path.basename(os.path.dirname(os.path.dirname(crc_dir)))
        # _DRM_VBLANK_RELATIVE by 0 answers at once; pipe 1 is _DRM_VBLANK_SECONDARY, others go in the high bits.
        self.kind = 0x1 | (0x20000000 if pipe == 1 else (pipe << 1) & 0x3e)
        self.fd = os.open(f"/dev/dri/card{card}", os.O_RDWR | os.O_CLOEXEC)
        try:
            fcntl.ioctl(self.fd, self.DROP_MASTER)
        except OSError:
            pass  # someone else is the master: we never were
        self.count()

    def count(self):
        reply = fcntl.ioctl(self.fd, self.WAIT_VBLANK, struct.pack("<IIQ", self.kind, 0, 0))
        return struct.unpack_from("<II", reply)[1]

    def close(self):
        os.close(self.fd)


class Framebuffer:
    """/dev/fb0's geometry, from the kernel's own screen info."""
    VSCREENINFO, FSCREENINFO = 0x4600, 0x4602

    def __init__(self, path="/dev/fb0"):
        self.path = path
        with open(path, "rb") as f:
            var = fcntl.ioctl(f, self.VSCREENINFO, bytes(160))
            fix = fcntl.ioctl(f, self.FSCREENINFO, bytes(80))
        (self.xres, self.yres, _, _, self.xoffset, self.yoffset, self.bpp, _,
         red, _, _, green, _, _, blue) = struct.unpack_from("<15I", var)
        self.offsets = (red, green, blue)
        self.stride, = struct.unpack_from("<I", fix, 48)

    def check(self):
        if (self.xres, self.yres, self.bpp) != (WIDTH, HEIGHT, BPP):
            raise Unavailable(f"{self.path} shows {self.xres}x{self.yres} at {self.bpp} bits per pixel, not the "
                              f"program's {WIDTH}x{HEIGHT}x{BPP}, so its CRCs cannot be compared with the picture "
                              f"(boot with video=CONNECTOR:{WIDTH}x{HEIGHT}@60)")

    def show_picture(self):
        """The whole picture, upper half black, lower half white, in the visible page."""
        white = sum(0xff << offset for offset in self.offsets).to_bytes(4, "little")
        black = bytes(4)
        pad = bytes(self.stride - 4 * WIDTH)
        rows = (black * WIDTH + pad) * (HEIGHT // 2) + (white * WIDTH + pad) * (HEIGHT - HEIGHT // 2)
        with open(self.path, "r+b", buffering=0) as f:
            f.seek(self.yoffset * self.stride + self.xoffset * 4)
            f.write(rows)


class Capture:
    """The CRTC's CRC of every frame, each with the moment it was read (time.monotonic())."""

    def __init__(self, crc_dir):
        with open(os.path.join(crc_dir, "control"), "w") as control:
            control.write("auto")
        self.fd = os.open(os.path.join(crc_dir, "data"), os.O_RDONLY)  # opening starts the capture
        self.entries = []  # (seconds, frame number, CRC as text)
        self.changed = threading.Condition()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.stopped.is_set():
            if not select.select([self.fd], [], [], 0.2)[0]:
                continue
            line = os.read(self.fd, 256).rstrip(b"\0")  # one entry a read; shorter reads are refused
            at = time.monotonic()
            fields = line.split()
            if len(fields) < 2:
                continue
            with self.changed:
                self.entries.append((at, int(fields[0], 16), " ".join(f.decode() for f in fields[1:])))
                self.changed.notify_all()

    def settled(self, after):
        """The CRC once it has stayed the same for SETTLE refreshes, counting only frames after
        the one numbered. Entries are read late when the reader is kept waiting, so only the
        frame number tells whether a frame was composed before a moment or after it."""
        deadline = time.monotonic() + SETTLE_LIMIT
        with self.changed:
            while True:
                first = None
                for _, frame, crc in (e for e in self.entries if e[1] > after):
                    if first is None or crc != first[1]:
                        first = (frame, crc)
                    elif frame - first[0] + 1 >= SETTLE:
                        return crc
                if not self.changed.wait(max(0, deadline - time.monotonic())):
                    raise Unavailable(f"the display's CRCs did not settle within {SETTLE_LIMIT} s of showing "
                                      "the picture")

    def stop(self):
        self.stopped.set()
        self.thread.join()
        os.close(self.fd)
        return self.entries


def compositions(entries):
    """Entries grouped into the frames the display composed: consecutive frame numbers with
    one CRC, read together, came from one composition (a composer that falls behind reports
    its frame for every refresh it missed)."""
    groups = []
    for at, frame, crc in entries:
        last = groups[-1] if groups else None
        if last and crc == last[-1][2] and frame == last[-1][1] + 1 and at - last[-1][0] < TOGETHER:
            last.append((at, frame, crc))
        else:
            groups.append([(at, frame, crc)])
    return groups


class Record(dict):
    """What one observed run saw, as plain data: the program's lines and the shim's, each as
    [seconds, text, refresh count when read]; the reference CRC and the refresh it settled
    at; every CRC entry as [seconds read, refresh number, CRC]. The virtual machine sends
    it to the host as JSON."""

    def passes(self):
        """The two passes, each a screen.Pass of its compositions, from the refresh at its mode
        request's return to the one at its rate line."""
        samples = [screen.Sample(group[0][1], group[-1][1],
                                 screen.PICTURE if group[0][2] == self["reference"] else screen.FLICKER,
                                 None, group[0][2])
                   for group in compositions(self["entries"])]
        requests = [(frame, screen.full_screen_grant(text)) for _, text, frame in self["grants"]]
        requests = [(frame, granted) for frame, granted in requests if granted is not None]
        ends = [frame for _, text, frame in self["lines"] if text.startswith("Frames per second")]
        return [screen.Pass.of(granted, samples, start, end, screen.REFRESHES)
                for (start, granted), end in zip(requests, ends)]

    def refresh_rate(self):
        """Refreshes a second, from the frame counter against the clock."""
        entries = self["entries"]
        if len(entries) < 2 or entries[-1][0] <= entries[0][0]:
            return 0.0
        return (entries[-1][1] - entries[0][1]) / (entries[-1][0] - entries[0][0])


def observe(binary, shim, libdir=None, out=sys.stdout):
    """Runs the program with the display's CRCs captured; returns (exit status, Record), or
    raises Unavailable before the program starts. The program's lines go to out as they come.

    The capture starts, and the picture's CRC is measured, once the program has printed its
    first line: by then it is loaded. A capture makes the display compose every frame, which
    under emulation keeps the processor from the program, and loading it then took half a
    minute. The picture is measured during the first count-down, with the console's cursor
    kept from blinking, and must have settled before the first mode request returns."""
    driver = os.environ.get("SDL_VIDEODRIVER")
    if driver not in (None, "", "fbcon", "kmsdrm"):
        raise Unavailable(f"SDL_VIDEODRIVER={driver} does not draw on this console's framebuffer")
    if os.geteuid() != 0:
        raise Unavailable("the display's CRCs can only be read as root")
    crc_dir = crtc_crc()
    fb = Framebuffer()
    fb.check()
    refreshes = Refreshes(crc_dir)
    state = {}

    def measure():
        try:
            if os.path.exists(FBCON_BLINK):
                # The console's blinking cursor would draw into the picture.
                state["blink"] = open(FBCON_BLINK).read().strip()
                with open(FBCON_BLINK, "w") as f:
                    f.write("0")
            state["capture"] = Capture(crc_dir)
            fb.show_picture()
            after = refreshes.count()
            state["reference"] = state["capture"].settled(after)
            state["settled"] = refreshes.count()
        except (Unavailable, OSError) as e:
            state["failed"] = str(e)

    measuring = threading.Thread(target=measure, daemon=True)

    def first_line(text):
        if measuring.ident is None:  # not started yet: this is the first line
            measuring.start()

    watched = program.Watched(binary, shim, libdir, out, on_line=first_line, stamp=refreshes.count)
    try:
        status = watched.finish()
        if measuring.is_alive():
            measuring.join()
    finally:
        entries = state["capture"].stop() if "capture" in state else []
        refreshes.close()
        if "blink" in state:
            with open(FBCON_BLINK, "w") as f:
                f.write(state["blink"])
    record = Record(reference=state.get("reference"), settled=state.get("settled"), lines=watched.lines,
                    grants=watched.grants, entries=entries)
    first_grant = next((frame for _, _, frame in watched.grants), None)
    if "failed" in state:
        record["unavailable"] = state["failed"]
    elif record["reference"] is None:
        record["unavailable"] = "the program ended before the picture's CRC was measured"
    elif first_grant is not None and record["settled"] >= first_grant:
        record["unavailable"] = "the program took the screen before the picture's CRC was measured"
    return status, record


def main(argv):
    ap = argparse.ArgumentParser(prog="python3 -m harness.console", description=__doc__.split("\n")[0])
    ap.add_argument("binary")
    ap.add_argument("--shim", required=True, help="the granted-surface shim, libgranted.so")
    ap.add_argument("--libdir", help="directory of the SDL 1.2 library to load first")
    ap.add_argument("--timeline", help="PNG file for the timeline of composed refreshes")
    ap.add_argument("--record", metavar="MARK",
                    help="mark the report lines, and print the whole record as JSON after them")
    args = ap.parse_args(argv)
    mark = f"{args.record}report " if args.record else ""
    try:
        status, record = observe(args.binary, args.shim, args.libdir)
    except Unavailable as e:
        # No report: the bare program, then one line saying why.
        status = program.Watched(args.binary, None, args.libdir, sys.stdout).finish()
        record = {"unavailable": str(e)}
    if "unavailable" in record:
        print(f"{mark}No report of what the screen showed: {record['unavailable']}.", flush=True)
    else:
        passes = record.passes()
        for line in report.lines(passes):
            print(f"{mark}{line}", flush=True)
        if args.timeline and passes:
            screen.timeline(passes).save_png(args.timeline)
            print(f"{mark}{screen.TIMELINE_LINE}: {args.timeline}", flush=True)
    if args.record:
        print(f"{args.record}record {json.dumps(record)}", flush=True)
    return status

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
