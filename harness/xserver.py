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
import sys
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
def xvfb(size="800x600x24", timeout=15, more=(), auth=None):
    """Starts Xvfb on a display number it picks itself, yields its Server, always stops it.
    more: the sizes of its screens after the first; auth: the file of cookies it lets in."""
    read_end, write_end = os.pipe()
    screens = [a for n, other in enumerate([size, *more]) for a in ("-screen", str(n), other)]
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), *screens, "-nolisten", "tcp", "-noreset",
         *(["-auth", auth] if auth else []),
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
    start = header_size + 12 * ncolors
    return image.from_x(data[start:start + height * bytes_per_line], width, height, bytes_per_line, bpp,
                        [red_mask, green_mask, blue_mask], byte_order != 0)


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


# Where a capture is taken from: a drawable (a screen's root, or a window by id, where the root
# is refused), the box in it, how many rows at the middle a scaled picture blends, and the
# number of the X screen it is on.
Source = collections.namedtuple("Source", "drawable what box blend screen", defaults=(0,))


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
        # The screen DISPLAY names is the one watched; a library may put its window on another.
        self.screen = x.XDefaultScreen(self.display)
        self.screens = x.XScreenCount(self.display)
        self.roots = [x.XRootWindow(self.display, n) for n in range(self.screens)]
        self.root = self.roots[self.screen]
        self.size = self.screen_size(self.screen)

    def screen_size(self, n):
        return self.x.XDisplayWidth(self.display, n), self.x.XDisplayHeight(self.display, n)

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
                                [im.red_mask, im.green_mask, im.blue_mask], im.byte_order != 0)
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
        """The whole root window of the watched screen, as a source."""
        return Source(self.root, self._root_words(self.screen), (0, 0) + self.size, 0, self.screen)

    def _root_words(self, n):
        return "the root window" if self.screens == 1 else f"the root window of screen {n}"

    def windows(self, root=None):
        """Viewable windows of a screen (the watched one by default), deepest first:
        [(id, (x, y, width, height) on the screen)]."""
        root = root or self.root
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
                self.x.XTranslateCoordinates(self.display, child, root, 0, 0, ctypes.byref(at_x),
                                             ctypes.byref(at_y), ctypes.byref(_))
                found.append((depth, child, (at_x.value, at_y.value, attributes.width, attributes.height)))
                visit(child, depth + 1)
        visit(root, 1)
        self._failed()
        return [(window, box) for _, window, box in sorted(found, key=lambda f: -f[0])]

    def sources(self):
        """Where the picture may be: each viewable window's place on the root, the root itself
        last, and each window by id (rootless X servers refuse the root); on the watched
        screen first, then on each other screen of the server."""
        found = []
        for n in [self.screen] + [n for n in range(self.screens) if n != self.screen]:
            root, (width, height) = self.roots[n], self.screen_size(n)
            on_root, by_id = [], []
            for window, (x, y, w, h) in self.windows(root):
                if w < 100 or h < 75:
                    continue
                x0, y0, x1, y1 = max(0, x), max(0, y), min(width, x + w), min(height, y + h)
                if x1 > x0 and y1 > y0:
                    on_root.append(Source(root, self._root_words(n), (x0, y0, x1 - x0, y1 - y0), 0, n))
                by_id.append(Source(window, f"window {window:#x}", (0, 0, w, h), 0, n))
            whole = [Source(root, self._root_words(n), (0, 0, width, height), 0, n)]
            found += on_root + whole + by_id
        return found

    def close(self):
        self.x.XCloseDisplay(self.display)


_ERROR_CODE = [0]  # the last X error, set by the one handler Xlib allows a process


@functools.lru_cache(None)
def _xlib():
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype, x.XOpenDisplay.argtypes = ctypes.c_void_p, [ctypes.c_char_p]
    x.XDefaultScreen.argtypes = x.XScreenCount.argtypes = [ctypes.c_void_p]
    x.XRootWindow.restype, x.XRootWindow.argtypes = ctypes.c_ulong, [ctypes.c_void_p, ctypes.c_int]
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


# Opens the display in a process of its own: Xlib writes the server's reason for refusing a
# connection on standard error, where it is read instead of reaching this process's own.
_OPEN = ("import ctypes, ctypes.util, sys; x = ctypes.CDLL(ctypes.util.find_library('X11') or 'libX11.so.6'); "
         "x.XOpenDisplay.restype = ctypes.c_void_p; sys.exit(0 if x.XOpenDisplay(sys.argv[1].encode()) else 1)")


def refusal(display):
    """"" where the X server display names accepts a connection; otherwise why not, in words:
    "does not answer", or that it refused it and the reason it gave (an authorisation)."""
    try:
        tried = subprocess.run([sys.executable, "-c", _OPEN, display], capture_output=True, text=True,
                               timeout=20, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return "does not answer"
    if tried.returncode == 0:
        return ""
    reason = " ".join(tried.stderr.split())
    return f"refused the connection ({reason})" if reason else "does not answer"


PICTURE_ASPECT = 800 / 600


def _light_grey(row):
    """A row of one grey nearer white than black: the lower half's, blended."""
    found = row.getcolors(1)
    return found is not None and len(set(found[0][1])) == 1 and 128 <= found[0][1][0] < 255


def find_picture(img):
    """Where in img the program's picture is, at any scale: (kind, box) with kind PICTURE or
    FLICKER (being drawn) and box (x, y, width, height), or None. The picture is img itself,
    or the box whose lower half is img's largest white area, or, being drawn, as wide as it
    and with that white at the end or the start of its lower half."""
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
        # A frame being drawn: the white is the lower half's end (the black fill on its way
        # down) or its start (the white fill), the picture as wide as it.
        height = round(width / PICTURE_ASPECT)
        for y in (y1 - height, y0 - height // 2):
            box = (x0, y, width, height)
            if width >= 100 and y >= 0 and y + height <= img.height and kind(box) == screen.FLICKER:
                return screen.FLICKER, box
    return (screen.FLICKER, whole) if as_is == screen.FLICKER else None


class Sampler:
    """Captures taken in a thread until stopped, as screen samples timed in seconds since
    the monotonic time zero, at random moments at most pace seconds apart (the program keeps
    the processor between them). Each looks where the picture was last found; where it is
    not there, every place it may be is looked at, and the first that shows it is kept.
    Captures the server refuses are counted in failed, and why says how; so is what stopped
    the sampling (a connection that cannot be opened, an image that cannot be read)."""

    def __init__(self, display, zero, pace=0, hidden=(), pointer=0):
        self.display, self.zero, self.pace, self.hidden, self.pointer = display, zero, pace, hidden, pointer
        self.samples, self.failed, self.refusals, self.error = [], 0, [], ""
        self.screens, self.on_screen, self.watched = 1, collections.Counter(), 0
        self.unchanged = None  # the largest place seen where no picture was found: (its image, its source)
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
            if seen is None or shot.width * shot.height > seen[0].width * seen[0].height:
                seen = shot, source
        if best is not None:
            return best[1], best[2], refused
        self.unchanged = seen
        return seen and seen[0], None, refused

    def _run(self):
        try:
            grabber = Grabber(self.display, self.hidden, self.pointer)
        except Exception as e:  # noqa: BLE001 - whatever it is, the pass's line says it
            self._stopped_by(e)
            return
        self.screens, self.watched = grabber.screens, grabber.screen
        try:
            self._sample(grabber)
        except Exception as e:  # noqa: BLE001
            self._stopped_by(e)
        finally:
            grabber.close()

    def _stopped_by(self, e):
        self.failed += 1
        self.error = str(e) if isinstance(e, (OSError, ValueError)) and str(e) else f"{type(e).__name__}: {e}"

    def _sample(self, grabber):
        source = None
        while not self.stopped.wait(random.uniform(0, self.pace) if self.pace else 0):
            asked, refused = time.monotonic() - self.zero, []
            if source is None and self.unchanged:
                # Where no picture was found, the place seen largest is looked at first: while it
                # shows the same frame, the screen has not changed, and nothing is looked for.
                last, where = self.unchanged
                try:
                    shot = grabber.grab(where)
                except Refused:
                    shot = None
                if shot is not None and shot.tobytes() == last.tobytes():
                    self.samples.append(screen.Sample.of(shot, asked, time.monotonic() - self.zero, 2))
                    continue
            if source is not None:
                try:
                    sample = screen.Sample.of(grabber.grab(source), asked, time.monotonic() - self.zero,
                                              source.blend, source.box)
                    if sample.kind != screen.OTHER:
                        self.samples.append(sample)
                        self.on_screen[source.screen] += 1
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
            if source is not None:
                self.on_screen[source.screen] += 1

    def stop(self):
        self.stopped.set()
        self.thread.join()
        return self.samples

    def why(self):
        """Why captures failed, in words, or ""."""
        said = []
        if self.refusals:
            said.append(f"the X server refused them ({collections.Counter(self.refusals).most_common(1)[0][0]})")
        if self.error:
            said.append(f"sampling stopped: {self.error}")
        return "; ".join(said)

    def place(self):
        """On an X server of several screens, which one the picture was found on, in words; or ""."""
        if self.screens < 2 or not self.on_screen:
            return ""
        n = self.on_screen.most_common(1)[0][0]
        other = "" if n == self.watched else f", not on screen {self.watched}, the one DISPLAY names"
        return f"The picture was on screen {n} of the X server's {self.screens}{other}."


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
