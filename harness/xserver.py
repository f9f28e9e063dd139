# SPDX-License-Identifier: Zlib
"""A private Xvfb for a test or a measurement, and screenshots of it."""
import collections
import contextlib
import ctypes
import ctypes.util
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
    x0, y0, w, h = region or (0, 0, width, height)
    if x0 < 0 or y0 < 0 or x0 + w > width or y0 + h > height:
        raise ValueError(f"region {region} is not inside the {width}x{height} screen")
    start = header_size + 12 * ncolors + y0 * bytes_per_line
    return decode(data[start:start + h * bytes_per_line], x0, w, h, bytes_per_line, bpp, byte_order,
                  (red_mask, green_mask, blue_mask))


def decode(data, x0, width, height, bytes_per_line, bpp, byte_order, masks):
    """RGB rows from a TrueColor Z-format image, 8 bits a channel, from column x0."""
    if bpp not in (24, 32):
        raise ValueError(f"screenshot has {bpp} bits per pixel; expected 24 or 32")
    size = bpp // 8
    # Each 8-bit channel is one byte of the pixel: copy it across with slices.
    index = []
    for mask in masks:
        shift = (mask & -mask).bit_length() - 1
        if mask >> shift != 0xff or shift % 8:
            raise ValueError(f"screenshot channel mask {mask:#x} is not one byte")
        index.append(shift // 8 if byte_order == 0 else size - 1 - shift // 8)
    rows = []
    for y in range(height):
        at = y * bytes_per_line + size * x0
        line = data[at:at + size * width]
        out = bytearray(3 * width)
        for channel, i in enumerate(index):
            out[channel::3] = line[i::size]
        rows.append(bytes(out))
    return Image(width, height, rows)


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


class Grabber:
    """One connection to the X server, kept for many screenshots: each is a single GetImage
    request, which keeps the server from drawing the program for far less time than a run of
    xwd does (a connection, several requests, the image written through a pipe)."""
    ZPIXMAP, ALL_PLANES = 2, 0xFFFFFFFF

    def __init__(self, display):
        x = self.x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x.XOpenDisplay.restype, x.XOpenDisplay.argtypes = ctypes.c_void_p, [ctypes.c_char_p]
        x.XDefaultRootWindow.restype, x.XDefaultRootWindow.argtypes = ctypes.c_ulong, [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.POINTER(_XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # A failed request is answered with None here, not with Xlib's default of ending the process.
        self.on_error = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda *_: 0)
        x.XSetErrorHandler(self.on_error)
        self.display = x.XOpenDisplay(display.encode())
        if not self.display:
            raise OSError(f"cannot open X display {display}")
        self.root = x.XDefaultRootWindow(self.display)

    def grab(self, region):
        x0, y0, w, h = region
        found = self.x.XGetImage(self.display, self.root, x0, y0, w, h, self.ALL_PLANES, self.ZPIXMAP)
        if not found:
            return None
        try:
            im = found.contents
            data = ctypes.string_at(im.data, im.bytes_per_line * im.height)
            return decode(data, 0, im.width, im.height, im.bytes_per_line, im.bits_per_pixel, im.byte_order,
                          (im.red_mask, im.green_mask, im.blue_mask))
        finally:
            self.x.XDestroyImage(found)

    def close(self):
        self.x.XCloseDisplay(self.display)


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
        grabber = Grabber(self.display)
        region = self.region or (0, 0) + screen_size(self.display)
        try:
            while not self.stopped.wait(random.uniform(0, self.pace) if self.pace else 0):
                asked = time.monotonic() - self.zero
                shot = grabber.grab(region)
                if shot is not None:  # else the screen changed size under the request
                    self.samples.append(screen.Sample.of(shot, asked, time.monotonic() - self.zero))
        finally:
            grabber.close()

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
