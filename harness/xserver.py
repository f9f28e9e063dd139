# SPDX-License-Identifier: Zlib
"""A private Xvfb for a test or a measurement, and screenshots of it."""
import collections
import contextlib
import os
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


def screenshot(display):
    """The root window, through xwd (TrueColor, 8 bits a channel)."""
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
    start = header_size + 12 * ncolors
    rows = []
    for y in range(height):
        line = data[start + y * bytes_per_line: start + y * bytes_per_line + size * width]
        out = bytearray(3 * width)
        for channel, i in enumerate(index):
            out[channel::3] = line[i::size]
        rows.append(bytes(out))
    return Image(width, height, rows)


class Sampler:
    """Screenshots taken one after another in a thread until stopped, as screen samples
    timed in seconds since the monotonic time zero."""

    def __init__(self, display, zero):
        self.display, self.zero, self.samples = display, zero, []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.is_set():
            asked = time.monotonic() - self.zero
            shot = screenshot(self.display)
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
