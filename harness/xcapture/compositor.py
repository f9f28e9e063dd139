# SPDX-License-Identifier: Zlib
"""A Wayland compositor's output, where this observer can read it, and the pass's sampler.

On a Wayland desktop the X server DISPLAY names is Xwayland, which holds each X window but
not what the compositor made of it (scaled, cropped, under a panel). weston's X11 backend
draws its output into a window on another X server: that window is what it composed, and it
is sampled there, for the X road and for SDL2's own Wayland driver alike. Elsewhere the
samples are of the program's window, and are counted as window samples. A wlroots compositor
(sway) hands out its output through its screencopy protocol, which grim speaks: each sample is
a run of grim, as the compositor's own user."""
import collections
import ctypes
import io
import os
import shutil
import socket
import stat
import struct
import subprocess

from PIL import Image

from ..common import cache
from ..judge import classifying, compositor, tally
from . import sampling
from .grabbing import Grabber, Source
from .xlib import Refused


# weston's panel lies over the top rows of a window the shell did not make full screen, and
# weston 14 draws its pointer over the picture: neither is looked at.
WESTON_CLASS, WESTON_PANEL, WESTON_POINTER = b"Weston Compositor", 32, 32

# Drivers whose picture reaches the compositor: through Xwayland, or as a Wayland client.
ROADS = ("x11", "wayland")


class _XClassHint(ctypes.Structure):
    _fields_ = [("res_name", ctypes.c_void_p), ("res_class", ctypes.c_void_p)]


# A compositor, and the X display it draws its output on, or (display "") the grim that reads it.
Output = collections.namedtuple("Output", "name display grim", defaults=(None,))


def _socket_path(env):
    name = env.get("WAYLAND_DISPLAY", "")
    if not name:
        return None
    return name if os.path.isabs(name) else os.path.join(env.get("XDG_RUNTIME_DIR", ""), name)


def _peer(env):
    """(pid, uid, gid) of the process that serves env's Wayland socket, from the socket's peer
    credentials; None where there is no socket there (a link to one is not followed) or it does
    not answer."""
    path = _socket_path(env)
    try:
        if path is None or not stat.S_ISSOCK(os.lstat(path).st_mode):
            return None
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(2)
            s.connect(path)
            peer = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
    except OSError:
        return None
    return peer if peer[0] else None


def compositor_pid(env):
    """The process that serves env's Wayland socket, or None (_peer)."""
    peer = _peer(env)
    return peer and peer[0]


def _environ(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            pairs = f.read().split(b"\0")
    except OSError:
        return {}
    return dict(p.decode(errors="replace").split("=", 1) for p in pairs if b"=" in p)


def output(env):
    """The compositor's output as this observer can read it, or None: weston drawing on an X
    display (its X11 backend) that is not the one the program's X clients use, else a
    compositor that grim reads through its screencopy protocol."""
    peer = _peer(env)
    if not peer:
        return None
    outer = _environ(peer[0]).get("DISPLAY", "")
    if outer and outer != env.get("DISPLAY"):
        try:
            grabber = OutputGrabber(outer)
        except OSError:
            grabber = None
        if grabber:
            try:
                if grabber.outputs():
                    return Output("weston", outer)
            finally:
                grabber.close()
    grim = Grim.of(env, peer)
    if grim is None:
        return None
    try:
        grim.take()
    except Refused:
        return None  # no screencopy there (weston, mutter, KWin), or grim cannot reach it
    return Output(_name(peer[0]), "", grim)


def _name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip() or "the compositor"
    except OSError:
        return "the compositor"


class Grim:
    """grim run for one capture of the whole output, as PPM on its standard output. Run by root,
    it runs as the compositor's user (the socket's peer), so that what that user serves never
    talks to a root process; a grim that another user could have placed or changed is not run."""
    LIMIT = 5  # seconds for one capture: a compositor that renders at all does it in one frame

    def __init__(self, path, env, user=None):
        self.path, self.env, self.user = path, env, user

    @classmethod
    def of(cls, env, peer):
        path = shutil.which("grim", path=env.get("PATH", os.defpath))
        if path is None:
            return None
        path = os.path.abspath(path)
        user = None
        if os.geteuid() == 0:
            if cache.foreign(path):
                return None
            if peer[1] != 0:
                user = peer[1:]
        socket_path = os.path.abspath(_socket_path(env))
        return cls(path, {"PATH": "/usr/bin:/bin", "WAYLAND_DISPLAY": socket_path,
                          "XDG_RUNTIME_DIR": os.path.dirname(socket_path)}, user)

    def take(self):
        """The output now, an RGB image; raises Refused where grim does not give one."""
        as_user = {"user": self.user[0], "group": self.user[1], "extra_groups": []} if self.user else {}
        try:
            done = subprocess.run([self.path, "-t", "ppm", "-"], env=self.env, cwd="/", stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=self.LIMIT, **as_user)
        except (OSError, subprocess.SubprocessError) as e:
            raise Refused(f"grim: {e}") from None
        if done.returncode != 0:
            said = done.stderr.decode(errors="replace").strip().splitlines()
            raise Refused(f"grim: {said[-1] if said else f'exit status {done.returncode}'}")
        try:
            shot = Image.open(io.BytesIO(done.stdout), formats=["PPM"])
            return shot.convert("RGB")
        except (OSError, ValueError) as e:
            raise Refused(f"grim's picture: {e}") from None


class GrimGrabber:
    """The Grabber's part the Sampler uses, on a compositor's output as grim reads it: one
    screen, the output's layout, each capture a run of grim cut to the source's box."""
    screens, screen = 1, 0

    def __init__(self, grim):
        self.grim = grim
        self.size = grim.take().size

    def screen_size(self, n):
        return self.size

    def sources(self):
        return [Source(None, "the compositor's output", (0, 0) + self.size, 0, 0)]

    def grab(self, source):
        shot = self.grim.take()
        x, y, w, h = source.box
        return shot if (x, y, w, h) == (0, 0) + shot.size else shot.crop((x, y, x + w, y + h))

    def close(self):
        pass


class OutputGrabber(Grabber):
    """Captures of weston's output windows on the X display it draws on, each through its
    place on the root (so that its panel and pointer are left out), else by its id."""

    def __init__(self, display, hidden=(), pointer=0):
        super().__init__(display, hidden, pointer)
        x = self.x
        x.XGetClassHint.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XClassHint)]
        self.known = {}  # window id: whether it is weston's

    def _weston(self, window):
        if window not in self.known:
            hint = _XClassHint()
            got = self.x.XGetClassHint(self.display, window, ctypes.byref(hint))
            self.known[window] = bool(got) and bool(hint.res_class) and ctypes.string_at(hint.res_class) == WESTON_CLASS
            for text in (hint.res_name, hint.res_class):
                if text:
                    self.x.XFree(text)
        return self.known[window]

    def outputs(self):
        """weston's output windows on the watched screen: [(id, (x, y, width, height))]."""
        return [(w, box) for w, box in self.windows() if self._weston(w)]

    def sources(self):
        found, by_id, panels = [], [], []
        width, height = self.size
        for window, (x, y, w, h) in self.outputs():
            x0, y0, x1, y1 = max(0, x), max(0, y), min(width, x + w), min(height, y + h)
            what = f"weston's output, window {window:#x}"
            if x1 > x0 and y1 > y0:
                found.append(Source(self.root, what, (x0, y0, x1 - x0, y1 - y0), 0, self.screen))
            by_id.append(Source(window, what, (0, 0, w, h), 0, self.screen))
            panels.append((x, y, w, WESTON_PANEL))
        self.hidden = panels
        return found + by_id


class OutputSampler(sampling.Sampler):
    """A Sampler of the compositor's output; place() says where it showed the picture."""

    def __init__(self, out, zero, pace=0):
        self.output, self.sizes = out, {}
        super().__init__(out.display, zero, pace, pointer=0 if out.grim else WESTON_POINTER)

    def GRABBER(self, display, hidden, pointer):  # noqa: N802 - the Sampler's hook, a class by default
        if self.output.grim:
            self.refuser = self.output.name
            grabber = GrimGrabber(self.output.grim)
            self.sizes = {0: grabber.size}
            return grabber
        grabber = OutputGrabber(display, hidden, pointer)
        self.sizes = {w: box[2:] for w, box in grabber.outputs()}
        return grabber

    def place(self):
        boxes = [s.box for s in self.samples if s.kind in (classifying.PICTURE, classifying.FLICKER)]
        size = next(iter(self.sizes.values()), self.size)
        return compositor.shown(self.output.name, size, boxes) if size else ""


class Road:
    """How one run's passes are sampled on its desktop: the compositor's output where it can be
    read (looked for once, at the first pass that needs it), else what DISPLAY holds."""

    def __init__(self, env):
        self.env, self._output, self.looked = env, None, False

    def output(self, driver):
        if driver not in ROADS or not self.env.get("WAYLAND_DISPLAY"):
            return None
        if not self.looked:
            self._output, self.looked = output(self.env), True
        return self._output

    def sampler(self, driver, pace):
        """The pass's Sampler, its unit set: screen samples of the output, or of an X server's
        screen; window samples of what Xwayland holds."""
        out = self.output(driver)
        if out:
            return OutputSampler(out, 0, pace)
        sampler = sampling.Sampler(self.env["DISPLAY"], 0, pace)
        if self.env.get("WAYLAND_DISPLAY"):
            sampler.unit = tally.WINDOW
        return sampler

    def sampled(self, driver):
        """What the output's samples are of, in words, or "" where it is not read."""
        out = self.output(driver)
        return compositor.sampled(out.name, out.display) if out else ""
