# SPDX-License-Identifier: Zlib
"""A private Xvfb for a test or a measurement, and screenshots of it."""
import collections
import contextlib
import os
import random
import re
import select
import struct
import subprocess
import threading
import time

from . import screen
from .image import Image


class Server(collections.namedtuple("Server", "display process")):
    """A running X server: its display name (":N") and its process."""

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=10)


@contextlib.contextmanager
def xvfb(size="800x600x24", timeout=15):
    """Starts Xvfb on a display number it picks itself, yields its Server, always stops it."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp", "-noreset",
         "-retro"],  # patterned root: an unpainted screen is not black
        pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.close(write_end)
    try:
        # Xvfb writes the display number once it accepts clients.
        number = b""
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], timeout)
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                raise RuntimeError("Xvfb did not start: " + server.stderr.read1(4096).decode(errors="replace"))
            number += chunk
        yield Server(":" + number.decode().strip(), server)
    finally:
        os.close(read_end)
        server.kill()
        server.wait(timeout=10)


def screenshot(display, region=None):
    """The root window, through xwd (TrueColor, 8 bits a channel); region (x, y, width, height)
    keeps only that part."""
    data = subprocess.run(["xwd", "-root", "-silent", "-display", display],
                          check=True, capture_output=True, timeout=20).stdout
    (header_size, _, _, _, width, height, _, byte_order, _, _, _, bpp, bytes_per_line,
     _, red_mask, green_mask, blue_mask, _, _, ncolors) = struct.unpack(">20I", data[:80])
    if bpp not in (24, 32):
        raise ValueError(f"screenshot has {bpp} bits per pixel; expected 24 or 32")
    size = bpp // 8
    # Each 8-bit channel is one byte of the pixel: copy it across with slices.
    index = []
    for mask in (red_mask, green_mask, blue_mask):
        shift = (mask & -mask).bit_length() - 1
        if mask >> shift != 0xff or shift % 8:
            raise ValueError(f"screenshot channel mask {mask:#x} is not one byte")
        index.append(shift // 8 if byte_order == 0 else size - 1 - shift // 8)
    x0, y0, w, h = region or (0, 0, width, height)
    if x0 < 0 or y0 < 0 or x0 + w > width or y0 + h > height:
        raise ValueError(f"region {region} is not inside the {width}x{height} screen")
    start = header_size + 12 * ncolors
    rows = []
    for y in range(y0, y0 + h):
        at = start + y * bytes_per_line + size * x0
        line = data[at:at + size * w]
        out = bytearray(3 * w)
        for channel, i in enumerate(index):
            out[channel::3] = line[i::size]
        rows.append(bytes(out))
    return Image(w, h, rows)


class Sampler:
    """Screenshots taken in a thread until stopped, as screen samples timed in seconds since
    the monotonic time zero: one after another, or with pace, at random moments at most pace
    seconds apart (the program keeps the processor between them); region as screenshot's."""

    def __init__(self, display, zero, pace=0, region=None):
        self.display, self.zero, self.pace, self.region, self.samples = display, zero, pace, region, []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.wait(random.uniform(0, self.pace) if self.pace else 0):
            asked = time.monotonic() - self.zero
            try:
                shot = screenshot(self.display, self.region)
            except (subprocess.SubprocessError, ValueError):
                continue  # the screen changed size under the screenshot, or the server was busy
            self.samples.append(screen.Sample.of(shot, asked, time.monotonic() - self.zero))

    def stop(self):
        self.stopped.set()
        self.thread.join()
        return self.samples


def windows(display):
    """Top-level windows of the root: [(id, name, width, height, viewable)]."""
    tree = subprocess.run(["xwininfo", "-root", "-children", "-display", display],
                          check=True, capture_output=True, text=True, timeout=20).stdout
    found = []
    for line in tree.splitlines():
        parts = line.split()
        if not parts or not parts[0].startswith("0x"):
            continue
        size = next(p for p in parts if "x" in p and "+" in p and p[0].isdigit())
        w, h = size.split("+")[0].split("x")
        info = subprocess.run(["xwininfo", "-id", parts[0], "-display", display],
                              capture_output=True, text=True, timeout=20).stdout
        name = line.split('"')[1] if '"' in line else ""
        found.append((parts[0], name, int(w), int(h), "IsViewable" in info))
    return found


def screen_size(display):
    info = subprocess.run(["xwininfo", "-root", "-display", display],
                          check=True, capture_output=True, text=True, timeout=20).stdout
    return tuple(int(re.search(rf"{name}: (\d+)", info)[1]) for name in ("Width", "Height"))


def program_window(display, name, width, height):
    """The (x, y, width, height) on the screen of a viewable window of that size whose name or
    class is name, at any depth (a window manager puts it inside its own frame), or None."""
    tree = subprocess.run(["xwininfo", "-root", "-tree", "-display", display],
                          capture_output=True, text=True, timeout=20).stdout
    pattern = rf'^\s*(0x[0-9a-f]+) .*"{re.escape(name)}".*\s{width}x{height}\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$'
    for found in re.finditer(pattern, tree, re.M):
        info = subprocess.run(["xwininfo", "-id", found[1], "-display", display],
                              capture_output=True, text=True, timeout=20).stdout
        if "IsViewable" in info:
            return int(found[2]), int(found[3]), width, height
    return None
