# SPDX-License-Identifier: Zlib
"""A private Xvfb for a test or a measurement, and screenshots of it."""
import collections
import contextlib
import ctypes
import ctypes.util
import functools
import os
import random
import re
import select
import struct
import subprocess
import threading
import time

from PIL import ImageChops, ImageDraw, ImageFilter

from . import image, screen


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
    """The whole screen, through xwd."""
    data = subprocess.run(["xwd", "-root", "-silent", "-display", display],
                          check=True, capture_output=True, timeout=20).stdout
    (header_size, _, _, _, width, height, _, byte_order, _, _, _, bpp, bytes_per_line,
     _, red_mask, green_mask, blue_mask, _, _, ncolors) = struct.unpack(">20I", data[:80])
    if byte_order != 0:  # MSBFirst: the masks name the bytes from the other end
        red_mask, green_mask, blue_mask = (int.from_bytes(m.to_bytes(4, "big"), "little")
                                           for m in (red_mask, green_mask, blue_mask))
    start = header_size + 12 * ncolors
    return image.from_x(data[start:start + height * bytes_per_line], width, height, bytes_per_line, bpp,
                        [red_mask, green_mask, blue_mask])


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


class _XErrorEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("display", ctypes.c_void_p), ("resourceid", ctypes.c_ulong),
                ("serial", ctypes.c_ulong), ("error_code", ctypes.c_ubyte), ("request_code", ctypes.c_ubyte),
                ("minor_code", ctypes.c_ubyte)]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


ERRORS = {2: "BadValue", 3: "BadWindow", 8: "BadMatch", 9: "BadDrawable", 11: "BadAlloc"}


class Refused(OSError):
    """The X server refused a capture; the message names what and how."""


# Where a capture is taken from: a drawable (the root, or a window by id, where the root is
# refused), the box in it, and how many rows at the middle a scaled picture blends.
Source = collections.namedtuple("Source", "drawable what box blend")


class Grabber:
    """One connection to the X server, kept for many captures: each is a single GetImage
    request, which keeps the server from drawing the program for far less time than a run of
    xwd does (a connection, several requests, the image written through a pipe)."""
    ZPIXMAP, ALL_PLANES, VIEWABLE = 2, 0xFFFFFFFF, 2

    def __init__(self, display, hidden=(), pointer=0):
        """hidden: boxes (x, y, width, height) of the root that captures of it show black: what
        lies over the picture there (a compositor's panel) is not looked at; nor, with pointer,
        a compositor's pointer up to pointer x pointer pixels over it, wherever it is."""
        x = self.x = _xlib()
        self.hidden, self.pointer = hidden, pointer
        self.display = x.XOpenDisplay(display.encode())
        if not self.display:
            raise OSError(f"cannot open X display {display}")
        self.root = x.XDefaultRootWindow(self.display)
        self.size = (x.XDisplayWidth(self.display, 0), x.XDisplayHeight(self.display, 0))

    def _failed(self):
        """The error the server answered the last request with, by name, or None."""
        self.x.XSync(self.display, 0)
        code, _ERROR_CODE[0] = _ERROR_CODE[0], 0
        return ERRORS.get(code, f"error {code}") if code else None

    def grab(self, source):
        """The source's box as an RGB image; raises Refused."""
        x0, y0, w, h = source.box
        _ERROR_CODE[0] = 0
        found = self.x.XGetImage(self.display, source.drawable, x0, y0, w, h, self.ALL_PLANES, self.ZPIXMAP)
        if not found:
            raise Refused(f"GetImage of {source.what}: {self._failed() or 'no image'}")
        try:
            im = found.contents
            data = ctypes.string_at(im.data, im.bytes_per_line * im.height)
            shot = image.from_x(data, im.width, im.height, im.bytes_per_line, im.bits_per_pixel,
                                [im.red_mask, im.green_mask, im.blue_mask])
        finally:
            self.x.XDestroyImage(found)
        if source.drawable == self.root:
            for hx, hy, hw, hh in self.hidden:  # drawing clips what lies outside the box
                ImageDraw.Draw(shot).rectangle((hx - x0, hy - y0, hx - x0 + hw - 1, hy - y0 + hh - 1),
                                               fill=screen.BLACK)
            if self.pointer:
                shot = screen.hide_pointer(shot, self.pointer)
        return shot

    def whole(self):
        """The whole root window, as a source."""
        return Source(self.root, "the root window", (0, 0) + self.size, 0)

    def windows(self):
        """Viewable windows, deepest first: [(id, (x, y, width, height) on the screen)]."""
        found = []

        def visit(window, depth):
            root, parent, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), \
                ctypes.c_uint()
            _ERROR_CODE[0] = 0
            if not self.x.XQueryTree(self.display, window, ctypes.byref(root), ctypes.byref(parent),
                                     ctypes.byref(children), ctypes.byref(count)):
                return
            ids = [children[i] for i in range(count.value)]
            if children:
                self.x.XFree(children)
            for child in ids:
                attributes = _XWindowAttributes()
                if not self.x.XGetWindowAttributes(self.display, child, ctypes.byref(attributes)) \
                        or attributes.map_state != self.VIEWABLE:
                    continue  # gone meanwhile, or not shown
                at_x, at_y, _ = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
                self.x.XTranslateCoordinates(self.display, child, self.root, 0, 0, ctypes.byref(at_x),
                                             ctypes.byref(at_y), ctypes.byref(_))
                found.append((depth, child, (at_x.value, at_y.value, attributes.width, attributes.height)))
                visit(child, depth + 1)
        visit(self.root, 1)
        self._failed()
        return [(window, box) for _, window, box in sorted(found, key=lambda f: -f[0])]

    def sources(self):
        """Where the picture may be: each viewable window's place on the root, the root itself
        last, and each window by id (rootless X servers refuse the root)."""
        width, height = self.size
        on_root, by_id = [], []
        for window, (x, y, w, h) in self.windows():
            if w < 100 or h < 75:
                continue
            x0, y0, x1, y1 = max(0, x), max(0, y), min(width, x + w), min(height, y + h)
            if x1 > x0 and y1 > y0:
                on_root.append(Source(self.root, "the root window", (x0, y0, x1 - x0, y1 - y0), 0))
            by_id.append(Source(window, f"window {window:#x}", (0, 0, w, h), 0))
        return on_root + [self.whole()] + by_id

    def close(self):
        self.x.XCloseDisplay(self.display)


_ERROR_CODE = [0]  # the last X error, set by the one handler Xlib allows a process


@functools.lru_cache(None)
def _xlib():
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype, x.XOpenDisplay.argtypes = ctypes.c_void_p, [ctypes.c_char_p]
    x.XDefaultRootWindow.restype, x.XDefaultRootWindow.argtypes = ctypes.c_ulong, [ctypes.c_void_p]
    x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XGetImage.restype = ctypes.POINTER(_XImage)
    x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                            ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_void_p,
                             ctypes.c_void_p, ctypes.c_void_p]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
    x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                        ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    def on_error(_, event):
        # A refused request is answered with None here, not with Xlib's default of ending the process.
        _ERROR_CODE[0] = ctypes.cast(event, ctypes.POINTER(_XErrorEvent)).contents.error_code
        return 0
    x.handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(on_error)
    x.XSetErrorHandler(x.handler)
    return x


def answers(display):
    """Whether the X server display names accepts a connection."""
    try:
        Grabber(display).close()
        return True
    except OSError:
        return False


PICTURE_ASPECT = 800 / 600


def _light_grey(row):
    """A row of one grey nearer white than black: the lower half's, blended."""
    found = row.getcolors(1)
    return found is not None and len(set(found[0][1])) == 1 and 128 <= found[0][1][0] < 255


def find_picture(img):
    """Where in img the program's picture is, at any scale: (kind, box) with kind PICTURE or
    FLICKER (being drawn) and box (x, y, width, height), or None. The picture is img itself,
    or the box whose lower half is img's largest white area."""
    def kind(box):
        inside = img.crop((box[0], box[1], box[0] + box[2], box[1] + box[3]))
        return screen.classify(inside, screen.CURSOR, 0 if box[2:] == (800, 600) else 2)

    whole = (0, 0) + img.size
    as_is = kind(whole)
    if as_is == screen.PICTURE:
        return screen.PICTURE, whole
    r, g, b = img.split()
    white = ImageChops.darker(ImageChops.darker(r, g), b).point(lambda v: 255 if v == 255 else 0)
    solid = white.filter(ImageFilter.MinFilter(5)).getbbox()  # no lone white pixels: a patterned root has them
    if solid is not None:
        x0, y0 = max(0, solid[0] - 2), max(0, solid[1] - 2)  # the filter's edge, but at the image's own
        x1, y1 = min(img.width, solid[2] + 2), min(img.height, solid[3] + 2)
        while y0 > 0 and _light_grey(img.crop((x0, y0 - 1, x1, y0))):
            y0 -= 1  # a scaled picture's rows where its halves blend belong to its lower half
        width, height = x1 - x0, 2 * (y1 - y0)
        box = (x0, y1 - height, width, height)
        if width >= 100 and abs(width / height - PICTURE_ASPECT) < 0.02 and box[1] >= 0 \
                and kind(box) == screen.PICTURE:
            return screen.PICTURE, box
    return (screen.FLICKER, whole) if as_is == screen.FLICKER else None


class Sampler:
    """Captures taken in a thread until stopped, as screen samples timed in seconds since
    the monotonic time zero, at random moments at most pace seconds apart (the program keeps
    the processor between them). Each looks where the picture was last found; where it is
    not there, every place it may be is looked at, and the first that shows it is kept.
    Captures the server refuses are counted in failed, and why says how."""

    def __init__(self, display, zero, pace=0, hidden=(), pointer=0):
        self.display, self.zero, self.pace, self.hidden, self.pointer = display, zero, pace, hidden, pointer
        self.samples, self.failed, self.refusals = [], 0, []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _locate(self, grabber):
        """(an image of the picture, its source, the refusals), looking everywhere it may be:
        the first place that shows it whole, else the first that shows it being drawn. Where
        none does, the image is the largest place seen and the source None."""
        seen, best, refused = None, None, []
        for source in grabber.sources():
            try:
                shot = grabber.grab(source)
            except Refused as e:
                refused.append(str(e))
                continue
            found = find_picture(shot)
            if found is not None and (best is None or found[0] == screen.PICTURE):
                _, (x, y, w, h) = found
                blend = 0 if (w, h) == (800, 600) else 2
                best = (found[0], shot.crop((x, y, x + w, y + h)),
                        source._replace(box=(source.box[0] + x, source.box[1] + y, w, h), blend=blend))
                if found[0] == screen.PICTURE:
                    break
            if seen is None or shot.width * shot.height > seen.width * seen.height:
                seen = shot
        if best is not None:
            return best[1], best[2], refused
        return seen, None, refused

    def _run(self):
        grabber, source = Grabber(self.display, self.hidden, self.pointer), None
        try:
            while not self.stopped.wait(random.uniform(0, self.pace) if self.pace else 0):
                asked, refused = time.monotonic() - self.zero, []
                if source is not None:
                    try:
                        sample = screen.Sample.of(grabber.grab(source), asked, time.monotonic() - self.zero,
                                                  source.blend, source.box)
                        if sample.kind != screen.OTHER:
                            self.samples.append(sample)
                            continue
                    except Refused as e:
                        refused.append(str(e))
                shot, source, refused = self._locate(grabber)
                if shot is None:
                    self.failed += 1
                    self.refusals.append("; ".join(dict.fromkeys(refused)) or "no window to capture")
                    continue
                self.samples.append(screen.Sample.of(shot, asked, time.monotonic() - self.zero,
                                                     source.blend if source else 2, source and source.box))
        finally:
            grabber.close()

    def stop(self):
        self.stopped.set()
        self.thread.join()
        return self.samples

    def why(self):
        """Why captures failed, in words, or ""."""
        if not self.failed:
            return ""
        said = collections.Counter(self.refusals).most_common(1)[0][0]
        return f"the X server refused them ({said})"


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
