# SPDX-License-Identifier: Zlib
"""The program run with the display's CRCs captured: the picture's CRC measured during the
first count-down, then every frame's until the program ends."""
import os
import sys
import threading

from ..common import program
from ..judge import shimline
from ..machine import original
from .consolerecord import Record
from .crccapture import Capture
from .drm import Framebuffer, Refreshes, Unavailable, asked_mode, card_name, crtc_crc, crtc_mode, is_vkms


FBCON_BLINK = "/sys/class/graphics/fbcon/cursor_blink"


# SDL drivers that draw on the console's display; SDL names them in lower case, SDL2 in capitals.
DRAWING_DRIVERS = ("fbcon", "kmsdrm", "directfb")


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
    drivers = {g.driver for g in map(shimline.full_screen_grant, (text for _, text, _ in watched.grants)) if g}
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

