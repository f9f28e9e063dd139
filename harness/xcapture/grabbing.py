# SPDX-License-Identifier: Zlib
"""The screen's contents through Xlib: the windows that may show the picture, grabbed."""
import collections
import ctypes
import ctypes.util

from PIL import ImageDraw

from ..judge import classifying, image
from .xlib import ERRORS, LOST, Lost, Refused, _ERROR_CODE, _XWindowAttributes, _xlib, survive


# Where a capture is taken from: a drawable (a screen's root, or a window by id, where the root
# is refused), the box in it, how many rows at the middle a scaled picture blends, and the
# number of the X screen it is on; for a window's place on the root, the window's whole box on
# the screen, which may run past its edges; cut, once the picture is found in it, whether the
# picture does too.
Source = collections.namedtuple("Source", "drawable what box blend screen window cut", defaults=(0, None, False))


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
        survive(x, self.display)
        # The screen DISPLAY names is the one watched; a library may put its window on another.
        self.screen = x.XDefaultScreen(self.display)
        self.screens = x.XScreenCount(self.display)
        self.roots = [x.XRootWindow(self.display, n) for n in range(self.screens)]
        self.root = self.roots[self.screen]
        self.size = self.screen_size(self.screen)

    def screen_size(self, n):
        return self.x.XDisplayWidth(self.display, n), self.x.XDisplayHeight(self.display, n)

    def _failed(self):
        """The error the server answered the last request with, by name, or None; raises Lost."""
        self.x.XSync(self.display, 0)
        if self.display in LOST:
            raise Lost("the X server went away")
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
                                               fill=classifying.BLACK)
            if self.pointer:
                shot = classifying.hide_pointer(shot, self.pointer)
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
                    on_root.append(Source(root, self._root_words(n), (x0, y0, x1 - x0, y1 - y0), 0, n, (x, y, w, h)))
                by_id.append(Source(window, f"window {window:#x}", (0, 0, w, h), 0, n))
            whole = [Source(root, self._root_words(n), (0, 0, width, height), 0, n)]
            found += on_root + whole + by_id
        return found

    def close(self):
        self.x.XCloseDisplay(self.display)

