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
"""
import argparse
import fcntl
import glob
import json
import math
import os
import re
import select
import struct
import sys
import threading
import time

from . import program, report, screen, vkms

DRI = "/sys/kernel/debug/dri"
WIDTH, HEIGHT, BPP = 800, 600, 32  # the mode the program asks for
SETTLE = 0.5       # seconds of refreshes in a row showing one CRC that make the reference
SETTLE_MIN = 3     # refreshes, at least, on the fastest display
SETTLE_LIMIT = 2.5  # seconds the reference may take: the first count-down holds it
SWITCH = 0.2       # seconds after a mode request in which the display may still show the mode change
FBCON_BLINK = "/sys/class/graphics/fbcon/cursor_blink"
DRAWING_DRIVERS = ("fbcon", "kmsdrm", "directfb")  # SDL drivers that draw on the console's display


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
    # union drm_wait_vblank, whose reply is two u32 and two longs: its size, and so the
    # ioctl's number, depends on the architecture's long.
    VBLANK_SIZE = struct.calcsize("IIll")
    WAIT_VBLANK, DROP_MASTER = 0xC000643A | VBLANK_SIZE << 16, 0x641F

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
        request = struct.pack("IIl", self.kind, 0, 0).ljust(self.VBLANK_SIZE, b"\0")
        reply = fcntl.ioctl(self.fd, self.WAIT_VBLANK, request)
        return struct.unpack_from("II", reply)[1]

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
        # fb_fix_screeninfo in the architecture's own layout: an unsigned long comes first.
        _, _, self.memory, _, _, _, _, _, _, self.stride = struct.unpack_from("16sLIIIIHHHI", fix)

    def check(self):
        if self.bpp != BPP or self.xres < WIDTH or self.yres < HEIGHT:
            raise Unavailable(f"{self.path} shows {self.xres}x{self.yres} at {self.bpp} bits per pixel, where the "
                              f"program's {WIDTH}x{HEIGHT}x{BPP} does not fit, so its CRCs cannot be compared with "
                              f"the picture (boot with video=CONNECTOR:{WIDTH}x{HEIGHT}@60)")

    def screen(self):
        return self.xres, self.yres

    def show_picture(self):
        """The whole picture, upper half black, lower half white, at the top left of the
        visible page, where SDL draws it, and the rest of the framebuffer black: SDL pans
        to its first page, and what it does not draw there stays as it was."""
        white = sum(0xff << offset for offset in self.offsets).to_bytes(4, "little")
        black = bytes(4)
        with open(self.path, "r+b", buffering=0) as f:
            f.write(bytes(self.memory))
            f.seek(self.yoffset * self.stride + self.xoffset * 4)
            lower = white * WIDTH + black * (self.xres - WIDTH) + bytes(self.stride - 4 * self.xres)
            f.seek((HEIGHT // 2) * self.stride, os.SEEK_CUR)
            f.write(lower * (HEIGHT - HEIGHT // 2))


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
        """The CRC once it has settled (settled()) in the frames after the one numbered."""
        deadline = time.monotonic() + SETTLE_LIMIT
        with self.changed:
            while True:
                crc = settled(self.entries, after)
                if crc is not None:
                    return crc
                if not self.changed.wait(max(0, deadline - time.monotonic())):
                    raise Unavailable(f"the display's CRCs did not settle within {SETTLE_LIMIT} s of showing "
                                      "the picture")

    def stop(self):
        self.stopped.set()
        self.thread.join()
        os.close(self.fd)
        return self.entries


def settled(entries, after):
    """The CRC that stayed the same for SETTLE seconds of refreshes (SETTLE_MIN at least), in
    the entries of frames after the one numbered, or None. Entries are read late when the
    reader is kept waiting, so only the frame number tells whether a frame was composed
    before a moment or after."""
    later = [e for e in entries if e[1] > after]
    if len(later) < 2 or math.isinf(period(later)):
        return None
    need = max(SETTLE_MIN, math.ceil(SETTLE / period(later) - 1e-6))
    first = None
    for _, frame, crc in later:
        if first is None or crc != first[1]:
            first = (frame, crc)
        elif frame - first[0] + 1 >= need:
            return crc
    return None


def period(entries):
    """Seconds a refresh, from the frame numbers against the moments they were read."""
    if len(entries) < 2 or entries[-1][1] <= entries[0][1]:
        return math.inf
    return (entries[-1][0] - entries[0][0]) / (entries[-1][1] - entries[0][1])


def compositions(entries, seconds=None, zero=None):
    """Entries grouped into the frames the display composed. A composer that falls behind
    reports the frame it composed for every refresh it missed, all at once, after the last
    of them; so consecutive entries of one CRC are one composition unless the first was
    read before the next refresh: then it was composed alone. seconds is the refresh period
    and zero the moment of refresh 0, so that refresh n comes at zero + n * seconds; by
    default both are measured from the entries (the earliest-read ones place the refreshes)."""
    seconds = seconds or period(entries)
    if not entries or math.isinf(seconds):
        return [[e] for e in entries]
    if zero is None:
        zero = min(at - frame * seconds for at, frame, _ in entries)
    groups = []
    for at, frame, crc in entries:
        last = groups[-1][-1] if groups else None
        if last and crc == last[2] and frame == last[1] + 1 and last[0] >= zero + frame * seconds:
            groups[-1].append((at, frame, crc))
        else:
            groups.append([(at, frame, crc)])
    return groups


class Record(dict):
    """What one observed run saw, as plain data: the program's lines and the shim's, each as
    [seconds, text, refresh count when read]; the reference CRC and the refresh it settled
    at; every CRC entry as [seconds read, refresh number, CRC]; the screen's size, and
    whether the display is vkms, whose CRCs of frames being drawn can be computed. The
    virtual machine sends it to the host as JSON."""

    def kind(self, crc, fronts):
        if crc == self["reference"]:
            return screen.PICTURE
        if fronts is None or crc in fronts.drawing:
            return screen.FLICKER  # elsewhere, anything but the whole picture is a frame being drawn
        return screen.OTHER

    def fronts(self):
        if not self.get("vkms"):
            return None
        try:
            return vkms.FillFronts.load(vkms.fronts_file(tuple(self["screen"])))
        except OSError:  # a cache that cannot be written
            return vkms.fill_fronts(tuple(self["screen"]))

    def passes(self):
        """The two passes, each a screen.Pass of its compositions, from the refresh at its mode
        request's return to the one at its rate line; [] where no report could be made."""
        if "unavailable" in self:
            return []
        entries, fronts = self["entries"], self.fronts()
        rate = self.refresh_rate()
        samples = [screen.Sample(group[0][1], group[-1][1], self.kind(group[0][2], fronts), None, group[0][2])
                   for group in compositions(entries, 1 / rate if rate else None, self.refresh_zero(rate))]
        requests = [(frame, screen.full_screen_grant(text)) for _, text, frame in self["grants"]]
        requests = [(frame, grant) for frame, grant in requests if grant is not None]
        ends = [frame for _, text, frame in self["lines"] if text.startswith("Frames per second")]
        switch = max(2, math.ceil(SWITCH * rate))
        return [screen.Pass.of(grant.flags, samples, start, end, switch, unit=screen.REFRESHES, driver=grant.driver,
                               refresh=rate, refreshes=end - start,
                               composed=sum(start < s.asked and s.done <= end for s in samples))
                for (start, grant), end in zip(requests, ends)]

    def refresh_zero(self, rate):
        """When refresh 0 came, from the refresh counter read with each of the program's lines:
        the count read at a moment has been reached by then. None without such readings."""
        stamps = [(at, frame) for at, _, frame in self.get("lines", []) + self.get("grants", [])]
        return min(at - frame / rate for at, frame in stamps) if stamps and rate else None

    def refresh_rate(self):
        """Refreshes a second, from the refresh counter read with each of the program's lines
        against the clock (over the whole run), or else from the CRC entries."""
        stamps = sorted((at, frame) for at, _, frame in self.get("lines", []) + self.get("grants", []))
        if len(stamps) > 1 and stamps[-1][0] - stamps[0][0] > 1:
            return (stamps[-1][1] - stamps[0][1]) / (stamps[-1][0] - stamps[0][0])
        seconds = period(self["entries"])
        return 0.0 if math.isinf(seconds) else 1 / seconds


def is_vkms(crc_dir):
    """Whether the card of crc_dir is vkms, whose CRCs can be computed."""
    card = os.path.dirname(os.path.dirname(crc_dir))
    try:
        return open(os.path.join(card, "name")).read().split()[0] == "vkms"
    except (OSError, IndexError):
        return False


def observe(binary, shim, libdir=None, out=sys.stdout):
    """Runs the program with the display's CRCs captured; returns (exit status, Record), or
    raises Unavailable before the program starts. The program's lines go to out as they come.

    The capture starts, and the picture's CRC is measured, once the program has printed its
    first line: by then it is loaded. A capture makes the display compose every frame, which
    under emulation keeps the processor from the program, and loading it then took half a
    minute. The picture is measured during the first count-down, with the console's cursor
    kept from blinking, and must have settled before the first mode request returns."""
    driver = os.environ.get("SDL_VIDEODRIVER")
    if driver not in (None, "") + DRAWING_DRIVERS:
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
                    grants=watched.grants, entries=entries, screen=fb.screen(), vkms=is_vkms(crc_dir))
    first_grant = next((frame for _, _, frame in watched.grants), None)
    drivers = {g.driver for g in map(screen.full_screen_grant, (text for _, text, _ in watched.grants)) if g}
    elsewhere = sorted(drivers - set(DRAWING_DRIVERS))
    if elsewhere:
        record["unavailable"] = f"SDL drew through its {' and '.join(elsewhere)} driver, not on this console's display"
    elif "failed" in state:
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
            screen.timeline(passes).save(args.timeline)
            print(f"{mark}{screen.TIMELINE_LINE}: {args.timeline}", flush=True)
    if args.record:
        print(f"{args.record}record {json.dumps(record)}", flush=True)
    return status

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
