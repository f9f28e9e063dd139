# SPDX-License-Identifier: Zlib
"""The display as DRM shows it: the CRTC that offers frame CRCs in debugfs, its mode, its
refresh counter (DRM ioctls), the console's framebuffer, and the mode the kernel was asked for."""
import errno
import fcntl
import glob
import os
import re
import struct

from ..judge.shimline import BPP, HEIGHT, WIDTH


DRI = "/sys/kernel/debug/dri"


class Unavailable(RuntimeError):
    """No CRC report can be made here; the message says why."""


def crtc_state(card, name):
    """The lines of CRTC name in the atomic state of dri/CARD, or None."""
    try:
        state = open(os.path.join(card, "state")).read()
    except OSError:
        return None
    block = re.search(rf": {re.escape(name)}\n((?:\t.*\n)*)", state)
    return block and block[1]


def crtc_crc():
    """The crc directory (dri/CARD/crtc-PIPE/crc) of the first active CRTC that offers CRCs."""
    if not os.path.isdir(DRI):
        raise Unavailable(f"{DRI} is missing: debugfs is not mounted, or there is no DRM display")
    for card in sorted(glob.glob(os.path.join(DRI, "[0-9]*"))):
        for control in sorted(glob.glob(os.path.join(card, "crtc-*", "crc", "control"))):
            block = crtc_state(card, os.path.basename(os.path.dirname(os.path.dirname(control))))
            if block is None or "\tactive=1" in block:
                return os.path.dirname(control)
    raise Unavailable("no active display pipe (CRTC) here offers frame CRCs in debugfs")


def crtc_mode(crc_dir):
    """The mode the CRTC of crc_dir scans out, as [width, height, refreshes a second], or None."""
    block = crtc_state(os.path.dirname(os.path.dirname(crc_dir)), os.path.basename(os.path.dirname(crc_dir)))
    # "mode: NAME: vrefresh clock hdisplay hsync_start hsync_end htotal vdisplay ...", as DRM prints it
    found = block and re.search(r"\tmode: \"[^\"]*\": (\d+) \d+ (\d+) \d+ \d+ \d+ (\d+)", block)
    return found and [int(found[2]), int(found[3]), int(found[1])]


class Refreshes:
    """The CRTC's refresh counter, the one its CRC entries are numbered by, read through the
    DRM device. Opening it makes us the display's master when nobody is, and a master keeps
    fbdev from panning, so we give that up at once and only ever ask for the count."""
    # union drm_wait_vblank, whose reply is two u32 and two longs: its size, and so the
    # ioctl's number, depends on the architecture's long.
    VBLANK_SIZE = struct.calcsize("IIll")
    WAIT_VBLANK, DROP_MASTER = 0xC000643A | VBLANK_SIZE << 16, 0x641F

    def __init__(self, crc_dir):
        pipe = int(os.path.basename(os.path.dirname(crc_dir))[len("crtc-"):])
        card = os.path.basename(os.path.dirname(os.path.dirname(crc_dir)))
        # _DRM_VBLANK_RELATIVE by 0 answers at once; pipe 1 is _DRM_VBLANK_SECONDARY, others go in the high bits.
        self.kind = 0x1 | (0x20000000 if pipe == 1 else (pipe << 1) & 0x3e)
        device = f"/dev/dri/card{card}"
        try:
            self.fd = os.open(device, os.O_RDWR | os.O_CLOEXEC)
        except OSError as e:
            raise Unavailable(f"{device} cannot be opened: {e.strerror}") from None
        try:
            fcntl.ioctl(self.fd, self.DROP_MASTER)
        except OSError:
            pass  # someone else is the master: we never were
        try:
            self.count()
        except OSError as e:
            os.close(self.fd)
            raise Unavailable(f"{device} gives no refresh count (DRM_IOCTL_WAIT_VBLANK): {e.strerror}") from None

    def count(self):
        request = struct.pack("IIl", self.kind, 0, 0).ljust(self.VBLANK_SIZE, b"\0")
        reply = fcntl.ioctl(self.fd, self.WAIT_VBLANK, request)
        return struct.unpack_from("II", reply)[1]

    def close(self):
        os.close(self.fd)


class Framebuffer:
    """/dev/fb0's geometry, from the kernel's own screen info."""
    VSCREENINFO, PUT_VSCREENINFO, FSCREENINFO, PAN_DISPLAY = 0x4600, 0x4601, 0x4602, 0x4606
    ACTIVATE_FORCE = 128  # FB_ACTIVATE_FORCE: set the mode even where it is the one fbdev has

    def __init__(self, path="/dev/fb0"):
        self.path = path
        try:
            with open(path, "rb") as f:
                var = fcntl.ioctl(f, self.VSCREENINFO, bytes(160))
                fix = fcntl.ioctl(f, self.FSCREENINFO, bytes(80))
        except OSError as e:
            raise Unavailable(f"{path} gives no screen geometry: {e.strerror}") from None
        (self.xres, self.yres, _, _, self.xoffset, self.yoffset, self.bpp, _,
         red, _, _, green, _, _, blue) = struct.unpack_from("<15I", var)
        self.offsets = (red, green, blue)
        # fb_fix_screeninfo in the architecture's own layout: an unsigned long comes first.
        _, _, self.memory, _, _, _, _, _, _, self.stride = struct.unpack_from("16sLIIIIHHHI", fix)

    def check(self):
        if self.bpp != BPP or self.xres < WIDTH or self.yres < HEIGHT:
            raise Unavailable(f"{self.path} shows {self.xres}x{self.yres} at {self.bpp} bits per pixel, where the "
                              f"program's {WIDTH}x{HEIGHT}x{BPP} does not fit, so its CRCs cannot be compared with "
                              f"the picture (boot with video=CONNECTOR:{WIDTH}x{HEIGHT}@60)")

    def screen(self):
        return self.xres, self.yres

    def contents(self):
        """The whole framebuffer's memory as it is: the console's text, before the picture is written over it."""
        with open(self.path, "rb", buffering=0) as f:
            return f.read(self.memory)

    def put_back(self, contents):
        with open(self.path, "r+b", buffering=0) as f:
            f.write(contents)

    def rescan(self):
        """Makes fbdev scan out its first page again, where the display may be left on another
        while fbdev says it is on the first (and so a pan to it changes nothing): a pan to the
        next page and back where there is one, else its mode set again, forced. What it did;
        OSError where it could not.

        DRM's fbdev pans by the difference from the offset fbdev holds, and a mode set (such as
        SDL's FBIOPUT_VSCREENINFO on quitting, with yoffset 0) changes that offset but leaves the plane on
        the page it scanned. From the second page the pan to the next one then falls outside the
        framebuffer (ENOSPC): fbdev is told the offset the plane is at, so that a pan to the
        first page moves it there ("realign")."""
        with open(self.path, "rb") as f:
            var = bytearray(fcntl.ioctl(f, self.VSCREENINFO, bytes(160)))
            yres, yres_virtual = struct.unpack_from("<I4xI", var, 4)
            if yres_virtual >= 2 * yres:
                try:
                    for yoffset in (yres, 0):
                        self._pan(f, var, yoffset)
                    return "pan"
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                self._set(f, var, yres)
                self._pan(f, var, 0)
                return "realign"
            self._set(f, var, 0)
            return "mode"

    def strand(self):
        """A test aid: leaves the plane on the second page while fbdev says it is on the first,
        as SDL 1.2 leaves it where its last flip showed that page."""
        with open(self.path, "rb") as f:
            var = bytearray(fcntl.ioctl(f, self.VSCREENINFO, bytes(160)))
            yres = struct.unpack_from("<I", var, 4)[0]
            try:
                self._pan(f, var, yres)
            except OSError as e:
                if e.errno != errno.ENOSPC:  # ENOSPC: the plane is there already
                    raise
            self._set(f, var, 0)

    def _pan(self, f, var, yoffset):
        struct.pack_into("<2I", var, 16, 0, yoffset)
        fcntl.ioctl(f, self.PAN_DISPLAY, bytes(var))

    def _set(self, f, var, yoffset):
        """The mode set again, forced, with fbdev's offset yoffset: the plane stays where it is."""
        struct.pack_into("<2I", var, 16, 0, yoffset)
        struct.pack_into("<I", var, 84, self.ACTIVATE_FORCE)  # activate, after the bitfields
        fcntl.ioctl(f, self.PUT_VSCREENINFO, bytes(var))

    def show_black(self):
        """The whole framebuffer black: the screen SDL clears to at the mode change."""
        with open(self.path, "r+b", buffering=0) as f:
            f.write(bytes(self.memory))

    def show_picture(self):
        """The whole picture, upper half black, lower half white, at the top left of the
        visible page, where SDL draws it, and the rest of the framebuffer black: SDL pans
        to its first page, and what it does not draw there stays as it was."""
        white = sum(0xff << offset for offset in self.offsets).to_bytes(4, "little")
        black = bytes(4)
        with open(self.path, "r+b", buffering=0) as f:
            f.write(bytes(self.memory))
            f.seek(self.yoffset * self.stride + self.xoffset * 4)
            lower = white * WIDTH + black * (self.xres - WIDTH) + bytes(self.stride - 4 * self.xres)
            f.seek((HEIGHT // 2) * self.stride, os.SEEK_CUR)
            f.write(lower * (HEIGHT - HEIGHT // 2))


def asked_mode(cmdline="/proc/cmdline"):
    """The console mode the kernel was asked for (video=[CONNECTOR:]WxH[@RATE]), as [option,
    width, height, rate or None], or None."""
    try:
        found = re.search(r"\bvideo=(?:[^:\s]+:)?(\d+)x(\d+)[^@\s]*(?:@(\d+))?\S*", open(cmdline).read())
    except OSError:
        return None
    return found and [found[0], int(found[1]), int(found[2]), int(found[3]) if found[3] else None]


def card_name(crc_dir):
    """The DRM driver's name of the card of crc_dir, or ""."""
    card = os.path.dirname(os.path.dirname(crc_dir))
    try:
        return open(os.path.join(card, "name")).read().split()[0]
    except (OSError, IndexError):
        return ""


def is_vkms(crc_dir):
    """Whether the card of crc_dir is vkms."""
    return card_name(crc_dir) == "vkms"


STRANDED = "FLICKER_SECOND_PAGE"  # a test aid: "1" leaves the display as Framebuffer.strand() does after the program
UNKNOWN = "FLICKER_CRC_UNKNOWN"  # a test aid: "1" judges vkms as a display whose CRCs cannot be computed


def computable(crc_dir):
    """Whether the CRCs of the program's frames on the display of crc_dir can be computed:
    on vkms alone, unless UNKNOWN says to take it for any other display."""
    return is_vkms(crc_dir) and os.environ.get(UNKNOWN) != "1"

