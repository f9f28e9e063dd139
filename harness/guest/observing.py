# SPDX-License-Identifier: Zlib
"""The program run with the display's CRCs captured: the picture's CRC measured during the
first count-down, then every frame's until the program ends."""
import os
import sys
import threading

from ..common import host, program
from ..judge import fronts, shimline
from .crccapture import Capture
from . import composer, processor
from .drm import (STRANDED, Framebuffer, Refreshes, Unavailable, asked_mode, card_name, computable, crtc_crc,
                  crtc_mode, is_vkms)


FBCON_BLINK = "/sys/class/graphics/fbcon/cursor_blink"
UNBOUND_CPUMASK = "/sys/devices/virtual/workqueue/cpumask"  # where vkms's ordered composer workqueue may run


# SDL drivers that draw on the console's display; SDL names them in lower case, SDL2 in capitals.
DRAWING_DRIVERS = ("fbcon", "kmsdrm", "directfb")
GIVE_BACK = 2.0  # seconds the display may take after the program to settle on what it shows
# Seconds the black screen may take to settle, before the picture's turn: the count-down's 3 s
# hold both, and the picture must have settled before the first mode request returns.
BLACK_LIMIT = 1.2


def machine_arch():
    """This machine's architecture, Debian's name where dpkg is there (a sysroot may lack it)."""
    try:
        return host.native_arch()
    except OSError:
        return os.uname().machine


class Measurement:
    """The picture's CRC measured on a thread once the program has started: the capture it
    started, the reference CRC and the refresh it settled at, or why it failed; where the CRCs
    of the program's frames cannot be computed, the black screen's CRC measured before it, and
    the refresh it settled at (or why not); the console cursor's blink setting, to put back; on
    vkms, the trace of its composer started with the capture (composer.Trace), or why there is none."""

    def __init__(self, crc_dir, fb, refreshes):
        self.crc_dir, self.fb, self.refreshes = crc_dir, fb, refreshes
        self.blink = self.capture = self.reference = self.settled = self.failed = self.saved = self.console = None
        self.black = self.black_settled = self.black_failed = None
        self.computable = computable(crc_dir)
        self.trace = "the program printed nothing"
        self.thread = threading.Thread(target=self._measure, daemon=True)
        # Setting up a trace took the guest seconds under load: on a thread of its own, so that
        # the picture is measured in the first count-down all the same.
        self.tracing = threading.Thread(target=self._trace, daemon=True)

    def start_once(self, _text=None):
        if self.thread.ident is None:  # not started yet: this is the first line
            self.thread.start()
            self.tracing.start()

    def _trace(self):
        self.trace = composer.start() if is_vkms(self.crc_dir) else "the display is not vkms"

    def _measure(self):
        try:
            if os.path.exists(FBCON_BLINK):
                # The console's blinking cursor would draw into the picture.
                self.blink = open(FBCON_BLINK).read().strip()
                with open(FBCON_BLINK, "w") as f:
                    f.write("0")
            self.capture = Capture(self.crc_dir, self.refreshes.count)
            self.saved = self.fb.contents()  # the console's text, put back after the program
            if not self.computable:
                # The screen of the mode change, and of a frame between its two fills: known
                # only as measured here.
                self.fb.show_black()
                try:
                    self.black = self.capture.settled(self.refreshes.count(), BLACK_LIMIT, "of showing a black screen")
                    self.black_settled = self.refreshes.count()
                except Unavailable as e:
                    self.black_failed = str(e)
            self.fb.show_picture()
            after = self.refreshes.count()
            self.reference = self.capture.settled(after)
            self.settled = self.refreshes.count()
        except (Unavailable, OSError) as e:
            self.failed = str(e)

    def join(self):
        if self.thread.is_alive():
            self.thread.join()

    def entries(self):
        """The CRC entries captured, the capture stopped."""
        return self.capture.stop() if self.capture is not None else []

    def compositions(self):
        """The record's fields of vkms's compositions: "compositions", [[start, end], ...] in
        seconds as the entries', with "compositions_since", when the trace began, or
        "compositions_unavailable", why not; the trace stopped."""
        if self.tracing.ident is not None:
            self.tracing.join()
        if isinstance(self.trace, str):
            return {"compositions_unavailable": self.trace}
        since, traced = self.trace.since, self.trace.stop()
        if isinstance(traced, str):
            return {"compositions_unavailable": traced}
        fields = {"compositions": traced, "compositions_since": since}
        if self.trace.preempted is not None:
            fields["composer_preempted"] = self.trace.preempted
        return fields

    def console_back(self, ended):
        """After the program, whose last line came at refresh ended: what the display showed (shows()),
        and what the observer did to
        give the console back: "framebuffer", the console's text it had written the picture
        over put back; "pan", fbdev asked to scan out its first page again, where the library
        left the display on another; "realign", the same where fbdev's offset was not the
        plane's (Framebuffer.rescan()). The record's "console_back"; None where nothing was measured."""
        if self.capture is None or self.reference is None:
            return None
        if os.environ.get(STRANDED) == "1":
            self.fb.strand()
        # Up to its last line: after it, SDL gives the console back, and fbcon draws it again.
        program = {crc for _, frame, crc in list(self.capture.entries) if self.settled < frame <= ended}
        back = {"left": None, "then": None, "given_back": []}
        if self.saved is not None and self.computable:
            # On vkms the console's own CRC follows from its text: "console" is then that, not
            # just anything but the program's frames.
            back["console_crc"] = self.console = fronts.of_screen(
                self.saved, self.fb.screen(), self.fb.stride, self.fb.offsets, self.fb.yoffset)
        if self.saved is not None:
            try:
                self.fb.put_back(self.saved)
                back["given_back"].append("framebuffer")
            except OSError as e:
                back["failed"] = f"putting back the console's framebuffer: {e.strerror}"
        back["left"] = self.shows(program)
        if back["left"] != "console":
            try:
                back["given_back"].append(self.fb.rescan())
                if "framebuffer" in back["given_back"]:
                    # A mode set has fbcon draw the console again, and its cursor in the phase
                    # the blink was stopped in is not always the one saved.
                    self.fb.put_back(self.saved)
                back["then"] = self.shows(program)
            except OSError as e:
                back["failed"] = f"making {self.fb.path} show its first page again: {e.strerror}"
        return back

    def shows(self, program):
        """What the display settled on: "picture" (the observer's), "program" (a frame the
        program showed), "console" (on vkms its CRC; elsewhere anything else), "other", or
        "unsettled"."""
        try:
            crc = self.capture.settled(self.refreshes.count(), GIVE_BACK, "after the program")
        except Unavailable:
            return "unsettled"
        if crc == self.console:
            return "console"
        if crc == self.reference:
            return "picture"
        if crc in program:
            return "program"
        return "console" if self.console is None else "other"

    def restore(self):
        if self.blink is not None:
            with open(FBCON_BLINK, "w") as f:
                f.write(self.blink)


def composer_cpus(path=UNBOUND_CPUMASK):
    """The processors the kernel's unbound workqueues (vkms's composer among them) may run on,
    from the mask in path; None where it cannot be read."""
    try:
        mask = int(open(path).read().strip().replace(",", ""), 16)
    except (OSError, ValueError):
        return None
    return [cpu for cpu in range(mask.bit_length()) if mask >> cpu & 1]


class Placement:
    """The processor the program runs on in each pass (cpus, by pass; none: wherever the kernel
    puts it). Made in the observer's thread before it starts anything, which pins that thread
    and so all it starts to pass 1's processor, and keeps the observer off the later passes'."""

    def __init__(self, cpus):
        self.cpus = list(cpus or [])
        if self.cpus:
            os.sched_setaffinity(0, {self.cpus[0]})

    def ended(self, pid, passes):
        """After the rate line of the passes-th pass: process pid moves to the next pass's processor."""
        if passes < len(self.cpus):
            os.sched_setaffinity(pid, {self.cpus[passes]})


def observe(binary, shim, libdir=None, out=None, cpus=None):
    """Runs the program with the display's CRCs captured; returns (exit status, Record), or
    raises Unavailable before the program starts. The program's lines go to out as they come.
    With cpus, the processor the program runs on in each pass, by pass: the observer and the
    program start on the first; each rate line moves the program to the next.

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
    measured = Measurement(crc_dir, fb, refreshes)
    readings = []  # processor time at each pass's grant and rate line
    placed = Placement(cpus)

    def on_line(text):
        measured.start_once(text)
        if shimline.is_rate_line(text):
            readings.append({"step": "rate", **processor.reading(watched.proc.pid)})
            placed.ended(watched.proc.pid, sum(r["step"] == "rate" for r in readings))

    watched = program.Watched(binary, shim, libdir, out or sys.stdout, stamp=refreshes.count, on_line=on_line,
                              on_grant=lambda grant: readings.append({"step": "grant",
                                                                      **processor.reading(watched.proc.pid)}))
    try:
        status = watched.finish()
        measured.join()
        back = measured.console_back(watched.lines[-1][2] if watched.lines else measured.settled)
    finally:
        entries = measured.entries()
        traced = measured.compositions()  # after the capture: its last composition has ended
        refreshes.close()
        measured.restore()
    from .consolerecord import Record  # here: it loads Pillow, a second in the guest before the program could start
    record = Record(reference=measured.reference, settled=measured.settled, lines=watched.lines,
                    grants=watched.grants, entries=entries, screen=fb.screen(), vkms=is_vkms(crc_dir),
                    computable=measured.computable,
                    asked=asked_mode(), console=console, status=status, display=card_name(crc_dir),
                    arch=machine_arch(), processor=readings, composer=composer_cpus(), **traced)
    if back is not None:
        record["console_back"] = back
    if not measured.computable:
        record["black"], record["black_settled"] = measured.black, measured.black_settled
        if measured.black_failed:
            record["black_unavailable"] = measured.black_failed
    capture = measured.capture
    if capture is not None and capture.numbered != "frame":
        record["numbered"] = capture.numbered
    failed = measured.failed or (capture is not None and capture.failed is not None and
                                 f"the display's CRC entries could not be read: {capture.failed}") or None
    why = unavailable(record, watched.grants, failed)
    if why is not None:
        record["unavailable"] = why
    return status, record


def unavailable(record, grants, failed):
    """Why no report can be made of a run, or None."""
    first_grant = next((frame for _, _, frame in grants), None)
    drivers = {g.driver for g in map(shimline.full_screen_grant, (text for _, text, _ in grants)) if g}
    elsewhere = sorted(d for d in drivers if d.lower() not in DRAWING_DRIVERS)
    if elsewhere:
        return f"SDL drew through its {' and '.join(elsewhere)} driver, not on this console's display"
    if failed is not None:
        return failed
    if record["reference"] is None:
        return "the program ended before the picture's CRC was measured"
    if first_grant is not None and record["settled"] >= first_grant:
        return "the program took the screen before the picture's CRC was measured"
    return None
