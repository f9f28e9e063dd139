# SPDX-License-Identifier: Zlib
"""The X display's mode, noted before the program runs and set back after it: a library killed
before SDL_Quit leaves the screen at 800 x 600. The original SDL 1.2 switches it through
XF86VidMode (or XRandR, as built), SDL2 under sdl12-compat through each CRTC of RandR: both are
read, and both set back. Through ctypes, as the rest of the X observer; a server or a machine
without either extension is left as it is."""
import contextlib
import ctypes
import ctypes.util
import functools

from .xlib import _xlib


class _ModeInfo(ctypes.Structure):  # XRRModeInfo
    _fields_ = [("id", ctypes.c_ulong), ("width", ctypes.c_uint), ("height", ctypes.c_uint),
                ("dotClock", ctypes.c_ulong), ("hSyncStart", ctypes.c_uint), ("hSyncEnd", ctypes.c_uint),
                ("hTotal", ctypes.c_uint), ("hSkew", ctypes.c_uint), ("vSyncStart", ctypes.c_uint),
                ("vSyncEnd", ctypes.c_uint), ("vTotal", ctypes.c_uint), ("name", ctypes.c_char_p),
                ("nameLength", ctypes.c_uint), ("modeFlags", ctypes.c_ulong)]


class _Resources(ctypes.Structure):  # XRRScreenResources
    _fields_ = [("timestamp", ctypes.c_ulong), ("configTimestamp", ctypes.c_ulong), ("ncrtc", ctypes.c_int),
                ("crtcs", ctypes.POINTER(ctypes.c_ulong)), ("noutput", ctypes.c_int),
                ("outputs", ctypes.POINTER(ctypes.c_ulong)), ("nmode", ctypes.c_int),
                ("modes", ctypes.POINTER(_ModeInfo))]


class _CrtcInfo(ctypes.Structure):  # XRRCrtcInfo
    _fields_ = [("timestamp", ctypes.c_ulong), ("x", ctypes.c_int), ("y", ctypes.c_int),
                ("width", ctypes.c_uint), ("height", ctypes.c_uint), ("mode", ctypes.c_ulong),
                ("rotation", ctypes.c_ushort), ("noutput", ctypes.c_int), ("outputs", ctypes.POINTER(ctypes.c_ulong)),
                ("rotations", ctypes.c_ushort), ("npossible", ctypes.c_int),
                ("possible", ctypes.POINTER(ctypes.c_ulong))]


_TIMINGS = ("hdisplay", "hsyncstart", "hsyncend", "htotal", "hskew", "vdisplay", "vsyncstart", "vsyncend", "vtotal")


class _VidModeInfo(ctypes.Structure):  # XF86VidModeModeInfo
    _fields_ = [("dotclock", ctypes.c_uint)] + [(name, ctypes.c_ushort) for name in _TIMINGS] + \
        [("flags", ctypes.c_uint), ("privsize", ctypes.c_int), ("private", ctypes.c_void_p)]


class _VidModeLine(ctypes.Structure):  # XF86VidModeModeLine: the same without its dot clock
    _fields_ = _VidModeInfo._fields_[1:]


def _library(name):
    try:
        return ctypes.CDLL(ctypes.util.find_library(name) or f"lib{name}.so.{1 if name == 'Xxf86vm' else 2}")
    except OSError:
        return None


@functools.lru_cache(None)
def _xrandr():
    r = _library("Xrandr")
    if r is None:
        return None
    r.XRRQueryExtension.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    r.XRRQueryVersion.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    r.XRRGetScreenResourcesCurrent.restype = ctypes.POINTER(_Resources)
    r.XRRGetScreenResourcesCurrent.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    r.XRRFreeScreenResources.argtypes = [ctypes.POINTER(_Resources)]
    r.XRRGetCrtcInfo.restype = ctypes.POINTER(_CrtcInfo)
    r.XRRGetCrtcInfo.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Resources), ctypes.c_ulong]
    r.XRRFreeCrtcInfo.argtypes = [ctypes.POINTER(_CrtcInfo)]
    r.XRRSetCrtcConfig.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Resources), ctypes.c_ulong, ctypes.c_ulong,
                                   ctypes.c_int, ctypes.c_int, ctypes.c_ulong, ctypes.c_ushort,
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
    r.XRRSetScreenSize.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                   ctypes.c_int]
    return r


@functools.lru_cache(None)
def _vidmode():
    v = _library("Xxf86vm")
    if v is None:
        return None
    v.XF86VidModeQueryExtension.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    v.XF86VidModeGetModeLine.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_VidModeLine)]
    v.XF86VidModeGetAllModeLines.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
    v.XF86VidModeSwitchToMode.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(_VidModeInfo)]
    v.XF86VidModeGetViewPort.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
    v.XF86VidModeSetViewPort.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    return v


def _has(extension, dpy):
    a, b = ctypes.c_int(), ctypes.c_int()
    return extension is not None and bool(extension(dpy, ctypes.byref(a), ctypes.byref(b)))


@contextlib.contextmanager
def _connection(display):
    x = _xlib()
    dpy = x.XOpenDisplay(display.encode())
    if not dpy:
        raise OSError(f"cannot open X display {display}")
    try:
        yield x, dpy
    finally:
        x.XCloseDisplay(dpy)


def _read(x, dpy):
    """The mode of the display's default screen: {"crtcs": {crtc: [x, y, mode, rotation, outputs,
    width, height]}, "screen": [width, height, mm width, mm height], "vidmode": [dot clock and
    timings, flags], "viewport": [x, y]}, each extension's part only where the server has it."""
    screen = x.XDefaultScreen(dpy)
    root = x.XRootWindow(dpy, screen)
    x.XDisplayWidthMM.argtypes = x.XDisplayHeightMM.argtypes = [ctypes.c_void_p, ctypes.c_int]
    mode = {}
    r = _xrandr()
    if _has(r and r.XRRQueryExtension, dpy):
        major, minor = ctypes.c_int(), ctypes.c_int()
        r.XRRQueryVersion(dpy, ctypes.byref(major), ctypes.byref(minor))
        if (major.value, minor.value) >= (1, 2):
            res = r.XRRGetScreenResourcesCurrent(dpy, root)
            try:
                crtcs = {}
                for i in range(res.contents.ncrtc):
                    info = r.XRRGetCrtcInfo(dpy, res, res.contents.crtcs[i])
                    c = info.contents
                    crtcs[str(res.contents.crtcs[i])] = [c.x, c.y, c.mode, c.rotation,
                                                         [c.outputs[n] for n in range(c.noutput)], c.width, c.height]
                    r.XRRFreeCrtcInfo(info)
                mode["crtcs"] = crtcs
            finally:
                r.XRRFreeScreenResources(res)
    geometry = [ctypes.c_uint() for _ in range(4)]
    x.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
    at = [ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()]
    x.XGetGeometry(dpy, root, *map(ctypes.byref, at), *map(ctypes.byref, geometry), ctypes.byref(ctypes.c_uint()))
    mode["screen"] = [geometry[0].value, geometry[1].value, x.XDisplayWidthMM(dpy, screen),
                      x.XDisplayHeightMM(dpy, screen)]
    v = _vidmode()
    if _has(v and v.XF86VidModeQueryExtension, dpy):
        clock, line = ctypes.c_int(), _VidModeLine()
        if v.XF86VidModeGetModeLine(dpy, screen, ctypes.byref(clock), ctypes.byref(line)):
            if line.privsize and line.private:
                x.XFree(line.private)
            mode["vidmode"] = [clock.value] + [getattr(line, n) for n in _TIMINGS] + [line.flags]
            vx, vy = ctypes.c_int(), ctypes.c_int()
            v.XF86VidModeGetViewPort(dpy, screen, ctypes.byref(vx), ctypes.byref(vy))
            mode["viewport"] = [vx.value, vy.value]
    return mode


def taken(display):
    """The display's mode now (see _read), or None where it cannot be read."""
    try:
        with _connection(display) as (x, dpy):
            return _read(x, dpy)
    except OSError:
        return None


def size(mode):
    """The mode's size as a person reads it, "W × H": the XF86VidMode mode line's, else the first
    active CRTC's, else the screen's."""
    if mode.get("vidmode"):
        return f"{mode['vidmode'][1]} × {mode['vidmode'][6]}"
    active = [c for c in mode.get("crtcs", {}).values() if c[2]]
    w, h = (active[0][5], active[0][6]) if active else mode["screen"][:2]
    return f"{w} × {h}"


def _set(x, dpy, before, now):
    screen = x.XDefaultScreen(dpy)
    root = x.XRootWindow(dpy, screen)
    r = _xrandr()
    changed = [crtc for crtc, c in before.get("crtcs", {}).items() if now.get("crtcs", {}).get(crtc, c)[:5] != c[:5]]
    if changed or before["screen"][:2] != now["screen"][:2]:
        res = r.XRRGetScreenResourcesCurrent(dpy, root) if r else None
        try:
            w, h, mmw, mmh = before["screen"]
            if changed:  # the screen as large as either, while each CRTC goes back
                r.XRRSetScreenSize(dpy, root, max(w, now["screen"][0]), max(h, now["screen"][1]), mmw, mmh)
            for crtc in changed:
                cx, cy, mode, rotation, outputs = before["crtcs"][crtc][:5]
                r.XRRSetCrtcConfig(dpy, res, int(crtc), 0, cx, cy, mode, rotation,
                                   (ctypes.c_ulong * len(outputs))(*outputs), len(outputs))
            if r:
                r.XRRSetScreenSize(dpy, root, w, h, mmw, mmh)
        finally:
            if res:
                r.XRRFreeScreenResources(res)
        x.XSync(dpy, 0)
    now = _read(x, dpy)
    v = _vidmode()
    if before.get("vidmode") and now.get("vidmode") != before["vidmode"]:
        count, modes = ctypes.c_int(), ctypes.POINTER(ctypes.POINTER(_VidModeInfo))()
        if v.XF86VidModeGetAllModeLines(dpy, screen, ctypes.byref(count), ctypes.byref(modes)):
            for i in range(count.value):
                m = modes[i].contents
                if [m.dotclock] + [getattr(m, n) for n in _TIMINGS] + [m.flags] == before["vidmode"]:
                    v.XF86VidModeSwitchToMode(dpy, screen, modes[i])
                    break
            x.XFree(modes)
    if before.get("viewport") and now.get("viewport") != before["viewport"]:
        v.XF86VidModeSetViewPort(dpy, screen, *before["viewport"])
    x.XSync(dpy, 0)


def give_back(display, before, how):
    """Sets the display's mode back to before (taken()'s) where it is not what it was; returns one
    line saying so, how the program went in its words ("was stopped", "ended"), or "" where the
    mode was as before, or it cannot be read."""
    if before is None:
        return ""
    try:
        with _connection(display) as (x, dpy):
            _xlib()  # its error handler: a refused request is an error code, not this process's end
            now = _read(x, dpy)
            if _same(now, before):
                return ""
            _set(x, dpy, before, now)
            after = _read(x, dpy)
    except OSError:
        return ""
    if _same(after, before):
        return f"The display's mode was {size(now)} after the program {how}: set back to {size(before)}"
    return (f"The display's mode was {size(now)} after the program {how}, and could not be set back to "
            f"{size(before)}: it is {size(after)}")


def _same(now, before):
    crtcs = {crtc: c[:5] for crtc, c in before.get("crtcs", {}).items()}
    return {crtc: c[:5] for crtc, c in now.get("crtcs", {}).items()} == crtcs and now["screen"][:2] == \
        before["screen"][:2] and now.get("vidmode") == before.get("vidmode") and now.get("viewport") == before.get("viewport")
