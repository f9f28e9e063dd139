# SPDX-License-Identifier: Zlib
"""A private Xvfb, or a real Xorg on its dummy driver, for a test or a measurement, and what xwd
and xwininfo tell of it."""
import collections
import contextlib
import os
import select
import struct
import subprocess
import tempfile

from ..judge import image


class Server(collections.namedtuple("Server", "display process")):
    """A running X server: its display name (":N") and its process."""

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=10)


@contextlib.contextmanager
def xvfb(size="800x600x24", timeout=15, more=(), auth=None, reset=False):
    """Starts Xvfb on a display number it picks itself, yields its Server, always stops it.
    more: the sizes of its screens after the first; auth: the file of cookies it lets in;
    reset: the server resets when its last client leaves, as Xvfb does by default."""
    read_end, write_end = os.pipe()
    screens = [a for n, other in enumerate([size, *more]) for a in ("-screen", str(n), other)]
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), *screens, "-nolisten", "tcp", *([] if reset else ["-noreset"]),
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


# Xorg's dummy driver at 1920 x 1080, with the modes a library may switch to.
DUMMY_CONF = """Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080" "1024x768" "800x600" "640x480"
    Virtual 1920 1080
  EndSubSection
EndSection
"""


@contextlib.contextmanager
def xorg_dummy(timeout=30):
    """Starts a real Xorg (as root) on its dummy driver at 1920 x 1080, with modes to switch to
    and the XF86VidMode and RandR extensions, on a display number it picks itself; yields its
    Server, always stops it."""
    with tempfile.TemporaryDirectory(prefix="xorg-dummy.") as tmp:
        conf = os.path.join(tmp, "xorg.conf")
        with open(conf, "w") as f:
            f.write(DUMMY_CONF)
        os.mkdir(os.path.join(tmp, "conf.d"))
        read_end, write_end = os.pipe()
        server = subprocess.Popen(
            ["Xorg", "-displayfd", str(write_end), "-config", conf, "-configdir", os.path.join(tmp, "conf.d"),
             "-logfile", os.path.join(tmp, "Xorg.log"), "-noreset", "-nolisten", "tcp", "-novtswitch", "-sharevts"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.close(write_end)
        try:
            number = b""
            while not number.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], timeout)
                chunk = os.read(read_end, 16) if ready else b""
                if not chunk:
                    server.kill()
                    raise RuntimeError("Xorg did not start: " + server.stderr.read1(4096).decode(errors="replace")[-2000:])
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
