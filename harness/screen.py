# SPDX-License-Identifier: Zlib
"""What a screen showed: samples classified as the whole picture, flicker or other, passes, strips."""
import collections
import re

from . import image

# Classes of a screen sample.
PICTURE, FLICKER, OTHER = "picture", "flicker", "other"
CURSOR = 16  # SDL draws its own arrow cursor, up to 16x16 at the top left, into copied frames


def classify(img, cursor=CURSOR):
    """PICTURE: upper half black, lower half white; FLICKER: upper half black, lower half
    black and white with some black (a fill caught in visible memory); OTHER: anything else.
    The top left cursor x cursor pixels are not looked at."""
    width, height = img.width, img.height
    black, white = bytes(3 * width), b"\xff" * (3 * width)
    half = height // 2
    for y in range(half):
        row = img.rows[y]
        if row != black and (y >= cursor or row[3 * cursor:] != black[3 * cursor:]):
            return OTHER
    caught = False
    for y in range(half, height):
        row = img.rows[y]
        if row == white:
            continue
        if row == black:
            caught = True
            continue
        pixels = set(zip(row[0::3], row[1::3], row[2::3]))
        if not pixels <= {(0, 0, 0), (255, 255, 255)}:
            return OTHER
        caught = True
    return FLICKER if caught else PICTURE


STRIP_FRAMES = 8  # consecutive samples a pass shows in a strip
THUMBNAIL = 5     # samples are kept scaled down by this factor
THUMBNAIL_CURSOR = -(-CURSOR // THUMBNAIL)
STRIP_GAP = 4     # pixels between the pictures of a strip


STRIP_LINE = f"Picture strip (pass 1 above, pass 2 below, {STRIP_FRAMES} consecutive samples each)"
TIMELINE_LINE = "Timeline (pass 1 above, pass 2 below, a column per composed refresh)"


def strip(passes, frames=STRIP_FRAMES):
    """Consecutive samples from the middle of each pass, one line of them a pass."""
    return image.strip([[s.thumbnail for s in p.middle(frames)] for p in passes], STRIP_GAP)


def strip_kinds(img, lines=2, frames=STRIP_FRAMES, gap=STRIP_GAP):
    """The classes of the pictures in a strip made by strip(), one list a line."""
    width, height = (img.width - gap) // frames - gap, (img.height - gap) // lines - gap
    if (width + gap) * frames + gap != img.width or (height + gap) * lines + gap != img.height:
        raise ValueError(f"a {img.width}x{img.height} image is not a strip of {lines} x {frames} pictures")
    return [[classify(img.crop(gap + i * (width + gap), gap + n * (height + gap), width, height), THUMBNAIL_CURSOR)
             for i in range(frames)] for n in range(lines)]


# A timeline: a column per sample, whole pictures in one colour, frames being drawn in another.
TIMELINE_COLOURS = {PICTURE: (70, 130, 180), FLICKER: (230, 90, 40)}
TIMELINE_COLUMN, TIMELINE_HEIGHT = 4, 40  # pixels; a column's last pixel is a gap
TIMELINE_GAP = (96, 96, 96)


def timeline(passes):
    """A line of columns for each pass, one column per sample, in order."""
    def column(kind):
        return bytes(TIMELINE_COLOURS[kind]) * (TIMELINE_COLUMN - 1) + bytes(TIMELINE_GAP)
    return image.strip([[image.Image(TIMELINE_COLUMN * len(p.samples), TIMELINE_HEIGHT,
                                     [b"".join(column(s.kind) for s in p.samples)] * TIMELINE_HEIGHT)]
                         for p in passes], STRIP_GAP, TIMELINE_GAP)


def timeline_kinds(img):
    """The kinds of the columns of a timeline made by timeline(), one list a line."""
    colours = {c: kind for kind, c in TIMELINE_COLOURS.items()}
    lines = []
    for top in range(STRIP_GAP, img.height, TIMELINE_HEIGHT + STRIP_GAP):
        row = img.rows[top + TIMELINE_HEIGHT // 2]
        kinds = []
        for x in range(STRIP_GAP, img.width, TIMELINE_COLUMN):
            pixel = tuple(row[3 * x:3 * x + 3])
            if pixel not in colours:
                break
            kinds.append(colours[pixel])
        lines.append(kinds)
    return lines


FULLSCREEN, DOUBLEBUF, HWSURFACE = 0x80000000, 0x40000000, 0x00000001


SAMPLES, REFRESHES = "screen samples", "composed refreshes"  # what a pass counts


class Pass(collections.namedtuple("Pass", "granted samples unit", defaults=(SAMPLES,))):
    """One full-screen pass: the flags granted (an int), its samples from its first whole picture
    to its last, and what a sample is (SAMPLES taken from outside, or REFRESHES the display composed)."""

    @classmethod
    def of(cls, granted, samples, start, end, unit=SAMPLES):
        """The samples taken between start and end, from the first whole picture to the last.

        Before them the screen shows what the mode change left (the console, a cleared
        screen, the previous pass), and after them what the next one does, which can be
        on the screen before the rate line has reached the host."""
        inside = [s for s in samples if s.asked >= start and s.done <= end]
        whole = [i for i, s in enumerate(inside) if s.kind == PICTURE]
        return cls(granted, inside[whole[0]:whole[-1] + 1] if whole else [], unit)

    def count(self, kind):
        return sum(s.kind == kind for s in self.samples)

    def shown(self):
        """Samples that showed a frame: whole or being drawn."""
        return self.count(PICTURE) + self.count(FLICKER)

    def summary(self):
        return (f"{self.count(FLICKER)} of {self.shown()} {self.unit} showed a frame being drawn "
                f"({100 * self.flicker_share():.1f} %)")

    def flicker_share(self):
        return self.count(FLICKER) / self.shown() if self.shown() else 0.0

    def shown_kinds(self):
        """The classes its samples have at the size a strip shows them."""
        return {classify(s.thumbnail, THUMBNAIL_CURSOR) for s in self.samples}

    def middle(self, n):
        """n consecutive samples from the middle of the pass: the nearest run of them that
        shows every kind the pass showed, so that a strip of pass 1 shows its flicker beside
        whole pictures."""
        kinds = {s.kind for s in self.samples}
        middle = max(0, len(self.samples) // 2 - n // 2)
        last = max(0, len(self.samples) - n)
        for first in sorted(range(last + 1), key=lambda i: abs(i - middle)):
            if {s.kind for s in self.samples[first:first + n]} == kinds:
                return self.samples[first:first + n]
        return self.samples[middle:middle + n]


# When the screen was asked for and when it came (seconds, or refresh numbers), its class, and
# what shows it: a scaled-down copy, or the CRC the display gave it.
class Sample(collections.namedtuple("Sample", "asked done kind thumbnail crc", defaults=(None,))):
    @classmethod
    def of(cls, img, asked, done):
        return cls(asked, done, classify(img), img.scaled_down(THUMBNAIL))


# The granted-surface shim's line for each mode request.
GRANTED = re.compile(r"\d+x\d+x\d+ asked=(0x[0-9a-f]{8}) granted=(0x[0-9a-f]{8}|NULL)")


def full_screen_grant(line):
    """The flags a full-screen request was granted, from the shim's line; None for another line."""
    found = GRANTED.fullmatch(line)
    if found is None or not int(found[1], 16) & FULLSCREEN or found[2] == "NULL":
        return None
    return int(found[2], 16)


FLAG_NAMES = [(FULLSCREEN, "FULLSCREEN"), (DOUBLEBUF, "DOUBLEBUF"), (0x01000000, "PREALLOC"),
              (0x00000100, "HWACCEL"), (0x00000020, "NOFRAME"), (HWSURFACE, "HWSURFACE")]


def describe(flags):
    """SDL surface flags by name, SWSURFACE where HWSURFACE is not set."""
    names = [name for bit, name in FLAG_NAMES if flags & bit]
    return "|".join(names if flags & HWSURFACE else ["SWSURFACE"] + names)
