# SPDX-License-Identifier: Zlib
"""The few Xlib calls the sampler makes, through ctypes: no build step, and no X library
needed where nothing is sampled."""
import ctypes
import ctypes.util
import functools
import select
import subprocess
import sys
import threading
import time

from ..common import stopping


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
LOST = set()  # the connections whose server went away


class Lost(OSError):
    """The X server went away: the connection is broken."""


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

    def on_io_error(display):
        # A broken connection is marked, and said in the report; not on standard error as Xlib does.
        LOST.add(display)
        return 0
    x.io_handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)(on_io_error)
    x.XSetIOErrorHandler(x.io_handler)
    # libX11 1.7 and later (Debian 12 has 1.8) let the process go on after an IO error where
    # this handler returns; Xlib's own calls exit().
    x.exit_handler = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)(lambda display, _: LOST.add(display))
    if hasattr(x, "XSetIOErrorExitHandler"):
        x.XSetIOErrorExitHandler.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    return x


def survive(x, display):
    """display's connection, where its server goes away, left broken (Lost) instead of ending this process."""
    if hasattr(x, "XSetIOErrorExitHandler"):
        x.XSetIOErrorExitHandler(display, x.exit_handler, None)


# Opens the display in a process of its own: Xlib writes the server's reason for refusing a
# connection on standard error, where it is read instead of reaching this process's own. Where
# it opens, "open" is said; held, the connection stays open until standard input closes (an X
# server without -noreset resets when its last client leaves: the program would find it gone),
# and "lost" is said where the server closes it first.
# Held, it says "lost" and when (the system's monotonic clock, the observer's too) once the
# server has closed the connection; the server is looked at before the end asked for, so that
# a loss before that end is never missed, however late this process was let run.
_OPEN = ("import ctypes, ctypes.util, os, select, sys, time; "
         "x = ctypes.CDLL(ctypes.util.find_library('X11') or 'libX11.so.6'); "
         "x.XOpenDisplay.restype = ctypes.c_void_p; x.XConnectionNumber.argtypes = [ctypes.c_void_p]; "
         "d = x.XOpenDisplay(sys.argv[1].encode()); d or sys.exit(1); print('open', flush=True); "
         "fd = x.XConnectionNumber(d)\n"
         "while len(sys.argv) > 2:\n"
         "    ready = select.select([0, fd], [], [])[0]\n"
         "    if fd in ready:\n"
         "        try: gone = not os.read(fd, 4096)\n"  # events nobody asked for, or the end
         "        except OSError: gone = True\n"
         "        if gone: print('lost', time.monotonic(), flush=True); break\n"
         "    if 0 in ready and not os.read(0, 64): break\n")


class Held:
    """A connection to an X server held open in a process of its own (refusal()), until close();
    lost is when its server closed it (time.monotonic()), or None."""

    def __init__(self, proc):
        self.proc, self.lost = proc, None
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        for line in self.proc.stdout:
            words = line.split()
            if words[:1] == ["lost"]:
                self.lost = float(words[1]) if len(words) > 1 else time.monotonic()

    def close(self):
        """Ends the hold; after it, lost is final."""
        if self.proc.stdin.closed:
            return
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.thread.join()


NO_ANSWER = "does not answer"


def refusal(display, held=None):
    """"" where the X server display names accepts a connection; otherwise why not, in words:
    "does not answer", or that it refused it and the reason it gave (an authorisation). With
    held (a list), the connection accepted is kept open, its Held appended, until its close():
    the server keeps a client from the check until the program has connected. Called from the
    main thread: the process dies with this one."""
    hold = held is not None
    proc = subprocess.Popen([sys.executable, "-c", _OPEN, display] + (["hold"] if hold else []),
                            stdin=subprocess.PIPE if hold else subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=stopping.die_with_parent)
    ready = select.select([proc.stdout], [], [], 20)[0]
    answered = bool(ready) and proc.stdout.readline().strip() == "open"
    if answered and hold:
        proc.stderr.close()
        held.append(Held(proc))
        return ""
    if not ready:
        proc.kill()
        proc.communicate()
        return NO_ANSWER
    _, err = proc.communicate()
    if answered:
        return ""
    reason = " ".join(err.split())
    return f"refused the connection ({reason})" if reason else NO_ANSWER
