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

from . import original, program, report, screen, stopping, vkms

DRI = "/sys/kernel/debug/dri"
WIDTH, HEIGHT, BPP = 800, 600, 32  # the mode the program asks for
SETTLE = 0.5       # seconds of refreshes in a row showing one CRC that make the reference
SETTLE_MIN = 3     # refreshes, at least, on the fastest display
SETTLE_LIMIT = 2.5  # seconds the reference may take: the first count-down holds it
SWITCH = 0.2       # seconds after a mode request in which the display may still show the mode change
SWITCH_MIN = 2     # refreshes of it, at least, on the slowest display
READ_GAP = 0.010   # seconds: entries read closer together came in one report of vkms's (one composition)
FBCON_BLINK = "/sys/class/graphics/fbcon/cursor_blink"
# SDL drivers that draw on the console's display; SDL names them in lower case, SDL2 in capitals.
DRAWING_DRIVERS = ("fbcon", "kmsdrm", "directfb")


class Unavailable(RuntimeError):
    """No CRC report can be made here; the message says why."""


def crtc_state(card, name):
    """The lines of CRTC name in the atomic state of dri/CARD, or None."""
    try:
        state = open(os.path.join(card, "state")).read()
    except OSError:
        return None
    block = re.search(rf": {re.escape(name)}\n((?:\t.*\n)*)", state)
    return block and block[1]


def crtc_crc():
    """The crc directory (dri/CARD/crtc-PIPE/crc) of the first active CRTC that offers CRCs."""
    if not os.path.isdir(DRI):
        raise Unavailable(f"{DRI} is missing: debugfs is not mounted, or there is no DRM display")
    for card in sorted(glob.glob(os.path.join(DRI, "[0-9]*"))):
        for control in sorted(glob.glob(os.path.join(card, "crtc-*", "crc", "control"))):
            block = crtc_state(card, os.path.basename(os.path.dirname(os.path.dirname(control))))
            if block is None or "\tactive=1" in block:
                return os.path.dirname(control)
    raise Unavailable("no active display pipe (CRTC) here offers frame CRCs in debugfs")


def crtc_mode(crc_dir):
    """The mode the CRTC of crc_dir scans out, as [width, height, refreshes a second], or None."""
    block = crtc_state(os.path.dirname(os.path.dirname(crc_dir)), os.path.basename(os.path.dirname(crc_dir)))
    # "mode: NAME: vrefresh clock hdisplay hsync_start hsync_end htotal vdisplay ...", as DRM prints it
    found = block and re.search(r"\tmode: \"[^\"]*\": (\d+) \d+ (\d+) \d+ \d+ \d+ (\d+)", block)
    return found and [int(found[2]), int(found[3]), int(found[1])]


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


def compositions(entries, seconds=None):
    """Entries grouped by how they were read, an estimate of the frames vkms composed. vkms
    composes at most once a refresh; where it falls behind it reports the frame it composed
    for every refresh it missed, all at once, so consecutive frames of one CRC read less than
    READ_GAP apart are one composition. A reader kept waiting behind two compositions of one
    CRC takes them for one; one pre-empted for longer than READ_GAP inside a report splits it.
    On a display that refreshes faster (seconds a refresh), half a refresh is the gap."""
    gap = min(READ_GAP, seconds / 2) if seconds else READ_GAP
    groups = []
    for at, frame, crc in entries:
        last = groups[-1][-1] if groups else None
        if last and crc == last[2] and frame == last[1] + 1 and at - last[0] < gap:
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

    FIELDS = ("reference", "lines", "grants", "entries", "screen")  # what a report is made of

    @classmethod
    def load(cls, path):
        """A record kept as JSON; ValueError where the file holds none."""
        with open(path) as f:
            try:
                record = cls(json.load(f))
            except (json.JSONDecodeError, TypeError, ValueError) as e:
                raise ValueError(f"not a console record: {e}")
        lacks = [name for name in cls.FIELDS if name not in record]
        if lacks and "unavailable" not in record:
            raise ValueError(f"not a console record: it has no {', '.join(lacks)}")
        return record

    def kind(self, crc, fronts):
        if crc == self["reference"]:
            return screen.PICTURE
        if fronts is None or crc in fronts.drawing:
            return screen.FLICKER  # elsewhere, anything but the whole picture is a frame being drawn
        return screen.OTHER

    def fronts(self):
        if not self.get("vkms"):
            return None
        return vkms.fronts(tuple(self["screen"]), self.get("reference"))

    def passes(self):
        """The two passes, each a screen.Pass of its refreshes, from the one after its mode
        request's return to the one of its rate line; [] where no report could be made. Each
        refresh counts as what its CRC entry showed; the display's rate is the refresh counter
        over the pass's own clock, and on vkms the entries read apart tell about how many
        frames it really composed."""
        if "unavailable" in self:
            return []
        fronts = self.fronts()
        requests = [(at, frame, screen.full_screen_grant(text)) for at, text, frame in self["grants"]]
        requests = [request for request in requests if request[2] is not None]
        ends = [(at, frame, text) for at, text, frame in self["lines"] if text.startswith("Frames per second")]
        passes = []
        for (began, start, grant), (ended, end, text) in zip(requests, ends):
            rate = (end - start) / (ended - began) if ended > began else 0.0
            window = [e for e in self["entries"] if start < e[1] <= end]
            samples = [screen.Sample(frame, frame, self.kind(crc, fronts), None, crc) for _, frame, crc in window]
            switch = max(SWITCH_MIN, round(SWITCH * rate))
            blank = vkms.blank(tuple(self["screen"])) if self.get("vkms") else None
            if not grant.flags & screen.HWSURFACE and blank:
                # A software surface reaches the screen only whole, so until its first copy the
                # display shows the blank screen the mode change left.
                for s in samples:
                    if s.crc != blank:
                        break
                    switch = max(switch, s.asked - start)
            groups = compositions(window, 1 / rate if rate else None) if self.get("vkms") else None
            passes.append(screen.Pass.of(
                grant.flags, samples, start + 1, end, switch, unit=screen.REFRESHES, driver=grant.driver,
                refresh=rate, refreshes=end - start, fps=screen.frames_per_second(text), version=grant.version,
                composed=len(groups) if groups is not None else None,
                again=frozenset(frame for group in groups or [] for _, frame, _ in group[1:])))
        return passes

    def death(self):
        """Where the program was killed by a signal, the sentence saying so, or ""."""
        return report.death(self.get("status", 0), [line[1] for line in self.get("lines", [])],
                            [grant[1] for grant in self["grants"]] if "grants" in self else None)

    def report_lines(self):
        """The report's lines: how the program died, where it did; then each pass, or why no
        report could be made."""
        if "unavailable" in self:
            return list(filter(None, [self.death(), f"No report of what the screen showed: {self['unavailable']}."]))
        return list(filter(None, [self.death(), self.mode()] + report.lines(self.passes())))

    def where(self, passes):
        """What ran where, for the timeline: the display, its mode, the machine and the library."""
        place = self.get("where") or f"{self.get('display') or 'the console'} display on {self.get('arch') or 'its machine'}"
        columns, rows, hz = self.console_mode()
        return (f"{place}, {columns}x{rows} at {hz:.1f} Hz: "
                f"{screen.library(passes[0].version if passes else None)}")

    def console_mode(self):
        """The console's mode before the program set its own (columns, rows, refreshes a second),
        where the record has it; else its size and the refresh over the run."""
        return self.get("console") or [*self["screen"], self.refresh_rate()]

    def mode(self):
        """Where the console came up in another mode than the kernel was asked for, a sentence
        saying so, or "". What the program or SDL set later is no refusal: the mode is the
        one the display pipe had before the program started (in a record that has it)."""
        if not self.get("asked") or "screen" not in self:
            return ""
        option, width, height, rate = self["asked"]
        columns, rows, hz = self.console_mode()
        if (columns, rows) == (width, height) and (rate is None or abs(hz - rate) <= 0.05 * rate):
            return ""
        return (f"The console runs at {columns}x{rows}, {hz:.1f} Hz: the kernel refused the mode it was asked for "
                f"({option}).")

    def refresh_rate(self):
        """Refreshes a second, from the refresh counter read with each of the program's lines
        against the clock (over the whole run), or else from the CRC entries."""
        stamps = sorted((at, frame) for at, _, frame in self.get("lines", []) + self.get("grants", []))
        if len(stamps) > 1 and stamps[-1][0] - stamps[0][0] > 1:
            return (stamps[-1][1] - stamps[0][1]) / (stamps[-1][0] - stamps[0][0])
        seconds = period(self["entries"])
        return 0.0 if math.isinf(seconds) else 1 / seconds


def asked_mode(cmdline="/proc/cmdline"):
    """The console mode the kernel was asked for (video=[CONNECTOR:]WxH[@RATE]), as [option,
    width, height, rate or None], or None."""
    try:
        found = re.search(r"\bvideo=(?:[^:\s]+:)?(\d+)x(\d+)[^@\s]*(?:@(\d+))?\S*", open(cmdline).read())
    except OSError:
        return None
    return found and [found[0], int(found[1]), int(found[2]), int(found[3]) if found[3] else None]


def card_name(crc_dir):
    """The DRM driver's name of the card of crc_dir, or ""."""
    card = os.path.dirname(os.path.dirname(crc_dir))
    try:
        return open(os.path.join(card, "name")).read().split()[0]
    except (OSError, IndexError):
        return ""


def is_vkms(crc_dir):
    """Whether the card of crc_dir is vkms, whose CRCs can be computed."""
    return card_name(crc_dir) == "vkms"


def machine_arch():
    """This machine's architecture, Debian's name where dpkg is there (a sysroot may lack it)."""
    try:
        return original.native_arch()
    except OSError:
        return os.uname().machine


def observe(binary, shim, libdir=None, out=None):
    """Runs the program with the display's CRCs captured; returns (exit status, Record), or
    raises Unavailable before the program starts. The program's lines go to out as they come.

    The capture starts, and the picture's CRC is measured, once the program has printed its
    first line: by then it is loaded. A capture makes the display compose every frame, which
    under emulation keeps the processor from the program, and loading it then took half a
    minute. The picture is measured during the first count-down, with the console's cursor
    kept from blinking, and must have settled before the first mode request returns."""
    driver = os.environ.get("SDL_VIDEODRIVER")
    if driver and driver.lower() not in DRAWING_DRIVERS:
        raise Unavailable(f"SDL_VIDEODRIVER={driver} does not draw on this console's framebuffer")
    if os.geteuid() != 0:
        raise Unavailable("the display's CRCs can only be read as root")
    crc_dir = crtc_crc()
    console = crtc_mode(crc_dir)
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

    watched = program.Watched(binary, shim, libdir, out or sys.stdout, on_line=first_line, stamp=refreshes.count)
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
                    grants=watched.grants, entries=entries, screen=fb.screen(), vkms=is_vkms(crc_dir),
                    asked=asked_mode(), console=console, status=status, display=card_name(crc_dir),
                    arch=machine_arch())
    first_grant = next((frame for _, _, frame in watched.grants), None)
    drivers = {g.driver for g in map(screen.full_screen_grant, (text for _, text, _ in watched.grants)) if g}
    elsewhere = sorted(d for d in drivers if d.lower() not in DRAWING_DRIVERS)
    if elsewhere:
        record["unavailable"] = f"SDL drew through its {' and '.join(elsewhere)} driver, not on this console's display"
    elif "failed" in state:
        record["unavailable"] = state["failed"]
    elif record["reference"] is None:
        record["unavailable"] = "the program ended before the picture's CRC was measured"
    elif first_grant is not None and record["settled"] >= first_grant:
        record["unavailable"] = "the program took the screen before the picture's CRC was measured"
    return status, record


def record_file(picture):
    """Where the record of a run is kept: beside its picture."""
    return os.path.splitext(picture)[0] + ".json"


def save(record, path):
    with open(path, "w") as f:
        json.dump(record, f)


def show(record, timeline=None, mark="", out=None):
    """The report of a record, and its timeline saved at timeline, with the lines that say so."""
    for line in record.report_lines():
        print(f"{mark}{line}", file=out, flush=True)
    passes = [] if "unavailable" in record else record.passes()
    if timeline and passes:
        screen.timeline(passes, record.where(passes)).save(timeline)
        print(f"{mark}{screen.TIMELINE_LINE}: {timeline}", file=out, flush=True)


def run_data(record, status, observer="console"):
    """The report of a record as data; status None where it is not known (a replay)."""
    passes = [] if "unavailable" in record else record.passes()
    return report.run_data(observer, status, passes, record.get("unavailable", ""),
                           [record.mode()] if passes else [])


def main(argv):
    ap = argparse.ArgumentParser(prog="python3 -m harness.console", description=__doc__.split("\n")[0])
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--shim", help="the granted-surface shim, libgranted.so")
    ap.add_argument("--libdir", help="directory of the SDL 1.2 library to load first")
    ap.add_argument("--timeline", help="PNG file for the timeline of refreshes; the run's record is kept beside it "
                                       "(.json)")
    ap.add_argument("--record", metavar="MARK",
                    help="mark the report lines, and print the whole record as JSON after them")
    ap.add_argument("--replay", metavar="RECORD", help="no run: the report, and the timeline, of a kept record")
    ap.add_argument("--json", metavar="FILE", help="write the report as JSON to FILE as well")
    args = ap.parse_args(argv)
    if args.replay:
        try:
            record = Record.load(args.replay)
            show(record, args.timeline)
        except (OSError, ValueError) as e:
            print(f"replaying {args.replay}: {e}", file=sys.stderr)
            return 1
        return 0 if report.keep(run_data(record, None), args.json) else 1
    if not args.binary or not args.shim:
        ap.error("a run needs the program and --shim")
    mark = f"{args.record}report " if args.record else ""
    if args.record:  # where the guest has got to, for the host to tell: under emulation each step takes seconds
        print(f"{args.record}observer", flush=True)
    try:
        status, record = observe(args.binary, args.shim, args.libdir)
    except Unavailable as e:
        # No report: the bare program, then one line saying why.
        watched = program.Watched(args.binary, None, args.libdir, sys.stdout)
        status = watched.finish()
        record = Record(unavailable=str(e), status=status, lines=watched.lines)
    if args.record:
        print(f"{args.record}ended", flush=True)
    show(record, args.timeline, mark)
    if args.timeline:
        save(record, record_file(args.timeline))
    if args.record:
        print(f"{args.record}record {json.dumps(record)}", flush=True)
    if not report.keep(run_data(record, status), args.json):
        return status or 1
    return status


if __name__ == "__main__":
    sys.exit(stopping.run(main, sys.argv[1:], "flicker_test on the console"))
