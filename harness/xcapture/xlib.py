# SPDX-License-Identifier: Zlib
"""The few Xlib calls the sampler makes, through ctypes: no build step, and no X library
needed where nothing is sampled."""
import ctypes
import ctypes.util
import functools
import subprocess
import sys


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


NO_ANSWER = "does not answer"


def refusal(display):
    """"" where the X server display names accepts a connection; otherwise why not, in words:
    "does not answer", or that it refused it and the reason it gave (an authorisation)."""
    try:
        tried = subprocess.run([sys.executable, "-c", _OPEN, display], capture_output=True, text=True,
                               timeout=20, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return NO_ANSWER
    if tried.returncode == 0:
        return ""
    reason = " ".join(tried.stderr.split())
    return f"refused the connection ({reason})" if reason else NO_ANSWER

