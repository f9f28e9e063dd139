# SPDX-License-Identifier: Zlib
"""What a screen showed: samples classified as the whole picture, a frame being drawn or
something else, passes, and the pictures that show them (strips and timelines)."""
import collections
import math
import re

from PIL import Image, ImageChops

from . import image

# Classes of a screen sample.
PICTURE, FLICKER, OTHER = "picture", "flicker", "other"
CURSOR = 16  # SDL draws its own arrow cursor, up to 16x16 at the top left, into copied frames
BLACK, WHITE = (0, 0, 0), (255, 255, 255)


def _extrema(img, box):
    return img.crop(box).getextrema() if box[2] > box[0] and box[3] > box[1] else ((0, 0),) * 3


def _black(img, box):
    return all(hi == 0 for _, hi in _extrema(img, box))


def classify(img, cursor=CURSOR, blend=0):
    """PICTURE: upper half black, lower half white; FLICKER: upper half black, lower half
    black and white with some black (a fill caught in visible memory); OTHER: anything else.
    The top left cursor x cursor pixels are not looked at, and the blend rows on each side of
    the middle may be any grey, as a picture scaled to the screen has them there."""
    width, height = img.size
    half = height // 2
    top, bottom = half - blend, half + blend
    if not (_black(img, (0, cursor, width, top)) and _black(img, (cursor, 0, width, min(cursor, top)))):
        return OTHER
    caught = False
    for y in range(top, bottom):
        colours = img.crop((0, y, width, y + 1)).getcolors(2)
        if colours is None:
            return OTHER
        found = {c for _, c in colours}
        if len(found) == 1 and len(set(next(iter(found)))) == 1:
            continue  # one grey
        if not found <= {BLACK, WHITE}:
            return OTHER
        caught = True
    lower = img.crop((0, bottom, width, height))
    if all(lo == 255 for lo, _ in lower.getextrema()):
        return FLICKER if caught else PICTURE
    colours = lower.getcolors(2)
    if colours is None or not {c for _, c in colours} <= {BLACK, WHITE}:
        return OTHER
    return FLICKER


def hide_pointer(img, size, blend=2):
    """img with a pointer that a compositor drew over the picture painted out: where all that
    differs from the whole picture (upper half black, lower half white, each of the blend rows
    on each side of the middle its own most common colour) lies within size x size pixels, it
    takes the picture's colours. A frame being drawn differs across whole rows: kept as it is."""
    width, height = img.size
    half = height // 2
    whole = Image.new("RGB", img.size, BLACK)
    whole.paste(WHITE, (0, half + blend, width, height))
    for y in range(max(0, half - blend), half + blend):
        whole.paste(max(img.crop((0, y, width, y + 1)).getcolors(width))[1], (0, y, width, y + 1))
    box = ImageChops.difference(img, whole).getbbox()
    if box is None or box[2] - box[0] > size or box[3] - box[1] > size:
        return img
    shown = img.copy()
    shown.paste(whole.crop(box), box)
    return shown


THUMBNAIL = (160, 120)  # the size samples are kept at, for strips
THUMBNAIL_CURSOR = 4    # the cursor at that size


def thumbnail(img):
    return img.resize(THUMBNAIL, Image.NEAREST)


FULLSCREEN, DOUBLEBUF, HWSURFACE = 0x80000000, 0x40000000, 0x00000001
SAMPLES, REFRESHES = "screen samples", "refreshes"  # what a pass counts


class Pass(collections.namedtuple(
        "Pass", "granted samples unit driver start end failed why refresh refreshes composed skipped fps",
        defaults=(SAMPLES, "", 0, 0, 0, "", None, None, None, (0, 0), None))):
    """One full-screen pass: the flags granted (an int), the samples of its window, what a
    sample is (SAMPLES taken from outside, or REFRESHES of the display, one a CRC entry), the
    SDL video driver that drew it, and where the window starts and ends (seconds, or refresh
    numbers). failed counts the captures that could not be taken, why says why; skipped the
    samples at its start and at its end left out as the mode change; fps is the program's
    rate line. For REFRESHES, refresh is the display's rate (Hz), refreshes how many it made
    in the window and composed, on vkms, about how many of those it composed (None elsewhere)."""

    @classmethod
    def of(cls, granted, samples, start, end, switch=0, **fields):
        """The samples taken from start (the mode request's return) to end (the rate line).

        In the first and last moments (switch, in the samples' unit) the screen can show the
        mode change instead of the program's frames: the console, a screen the library
        cleared to black, the next mode. Until the first whole picture there, and what is no
        frame of the program after the last, those are not counted; skipped says how many."""
        inside = [s for s in samples if s.asked >= start and s.done <= end]
        first = 0
        while first < len(inside) and inside[first].kind != PICTURE and inside[first].asked < start + switch:
            first += 1
        # At the end, something else, or a frame being drawn that came in those moments and
        # stays as it is (one CRC over and over): the program has stopped drawing.
        last = len(inside)
        while last > first and inside[last - 1].done > end - switch and inside[last - 1].kind != PICTURE:
            if inside[last - 1].kind == FLICKER:
                run = last - 1
                while run > first and inside[run - 1].crc == inside[last - 1].crc:
                    run -= 1
                if inside[last - 1].crc is None or run == last - 1 or inside[run].asked <= end - switch:
                    break
                last = run
            else:
                last -= 1
        return cls(granted, inside[first:last], start=start, end=end, skipped=(first, len(inside) - last), **fields)

    def count(self, kind):
        return sum(s.kind == kind for s in self.samples)

    def shown(self):
        """Samples that showed a frame: whole or being drawn."""
        return self.count(PICTURE) + self.count(FLICKER)

    def summary(self):
        """What the samples showed, in words; "" where there are none."""
        total, caught, other = len(self.samples), self.count(FLICKER), self.count(OTHER)
        if not total:
            return ""
        words = f"{caught} of {total} {self.unit} showed a frame being drawn ({100 * caught / total:.1f} %)"
        if other:
            words += f", {self.count(PICTURE)} the whole picture and {other} something else"
        return words

    def flicker_share(self):
        return self.count(FLICKER) / len(self.samples) if self.samples else 0.0

    def shown_kinds(self):
        """The classes its samples have at the size a strip shows them."""
        return {classify(s.thumbnail, THUMBNAIL_CURSOR, 1) for s in self.samples}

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

    def seconds(self, at):
        """A moment of the pass (seconds, or a refresh number) in seconds from its start."""
        return (at - self.start) / self.refresh if self.unit == REFRESHES and self.refresh else at - self.start


# When the screen was asked for and when it came (seconds, or refresh numbers), its class,
# what shows it (a small copy, or the CRC the display gave it), and where on the screen the
# picture was found (x, y, width, height), where a capture looked for it.
class Sample(collections.namedtuple("Sample", "asked done kind thumbnail crc box", defaults=(None, None))):
    @classmethod
    def of(cls, img, asked, done, blend=0, box=None):
        return cls(asked, done, classify(img, CURSOR, blend), thumbnail(img), box=box)


# The granted-surface shim's line for each mode request; lines recorded before it gave the
# library's version end at the driver.
GRANTED = re.compile(r"\d+x\d+x\d+ asked=(0x[0-9a-f]{8}) granted=(0x[0-9a-f]{8}|NULL) driver=(\S+)"
                     r"(?: version=(\d+)\.(\d+)\.(\d+))?")
# version: the library's own (major, minor, patch), or None where the line has none.
Grant = collections.namedtuple("Grant", "flags driver version", defaults=(None,))


def full_screen_grant(line):
    """The Grant of a full-screen request, from the shim's line; None for another line."""
    found = GRANTED.fullmatch(line)
    if found is None or not int(found[1], 16) & FULLSCREEN or found[2] == "NULL":
        return None
    return Grant(int(found[2], 16), found[3], tuple(map(int, found.groups()[3:])) if found[4] else None)


FLAG_NAMES = [(FULLSCREEN, "FULLSCREEN"), (DOUBLEBUF, "DOUBLEBUF"), (0x01000000, "PREALLOC"),
              (0x00000100, "HWACCEL"), (0x00000020, "NOFRAME"), (HWSURFACE, "HWSURFACE")]


def describe(flags):
    """SDL surface flags by name, SWSURFACE where HWSURFACE is not set."""
    names = [name for bit, name in FLAG_NAMES if flags & bit]
    return "|".join(names if flags & HWSURFACE else ["SWSURFACE"] + names)


def pass_name(n):
    return f"Pass {n} ({'single' if n == 1 else 'double'}-buffered)"


# Pictures. Both lay out one band a pass, top to bottom, at fixed places, so that a test can
# read back from a file what each shows.
MARGIN, GAP, LABEL = 8, 4, 22  # pixels: around everything, between samples, a pass's title
CAPTION = 18                   # under each sample of a strip: its time
STRIP_FRAMES = 8               # consecutive samples a pass shows in a strip
STRIP_BAND = LABEL + THUMBNAIL[1] + CAPTION + MARGIN

STRIP_LINE = f"Picture strip ({STRIP_FRAMES} consecutive samples of each pass, with their times)"
TIMELINE_LINE = "Timeline (a column per refresh, each pass on its own time axis, with a legend)"


def strip(passes, frames=STRIP_FRAMES):
    """Consecutive samples from the middle of each pass, a line of them a pass, each with its
    time from the start of the pass."""
    width = 2 * MARGIN + frames * THUMBNAIL[0] + (frames - 1) * GAP
    img, draw = image.canvas(width, MARGIN + len(passes) * STRIP_BAND)
    title, small = image.font(14), image.font(12)
    for n, p in enumerate(passes):
        top = MARGIN + n * STRIP_BAND
        draw.text((MARGIN, top + 2), f"{pass_name(n + 1)}: {p.summary() or 'no samples'}", fill=image.INK, font=title)
        for i, s in enumerate(p.middle(frames)):
            x = MARGIN + i * (THUMBNAIL[0] + GAP)
            draw.rectangle((x - 1, top + LABEL - 1, x + THUMBNAIL[0], top + LABEL + THUMBNAIL[1]), outline=(128, 128, 128))
            img.paste(s.thumbnail, (x, top + LABEL))
            draw.text((x, top + LABEL + THUMBNAIL[1] + 2), f"{p.seconds(s.asked):.2f} s", fill=image.INK, font=small)
    return img


def strip_kinds(img, frames=STRIP_FRAMES):
    """The classes of the pictures in a strip made by strip(), one list a pass."""
    lines = (img.height - MARGIN) // STRIP_BAND
    if lines < 1 or img.width != 2 * MARGIN + frames * THUMBNAIL[0] + (frames - 1) * GAP:
        raise ValueError(f"a {img.width}x{img.height} image is not a strip of {frames} pictures a line")
    kinds = []
    for n in range(lines):
        y = MARGIN + n * STRIP_BAND + LABEL
        boxes = [(x, y, x + THUMBNAIL[0], y + THUMBNAIL[1])
                 for x in range(MARGIN, img.width - MARGIN, THUMBNAIL[0] + GAP)]
        # A place left empty (a pass with fewer samples) is all paper.
        kinds.append([classify(img.crop(b), THUMBNAIL_CURSOR, 1) for b in boxes
                      if img.crop(b).getcolors(1) != [(THUMBNAIL[0] * THUMBNAIL[1], image.PAPER)]])
    return kinds


# A timeline: a column per refresh, placed by its time, coloured by what it showed.
TIMELINE_COLOURS = {PICTURE: (70, 130, 180), FLICKER: (230, 90, 40), OTHER: (150, 150, 150)}
LEGEND = {PICTURE: "the whole picture", FLICKER: "a frame being drawn", OTHER: "something else"}
TIMELINE_HEIGHT, AXIS = 40, 20   # pixels: the columns, the time axis under them
TIMELINE_SCALE = 160             # pixels a second
TIMELINE_BAND = LABEL + TIMELINE_HEIGHT + AXIS + MARGIN


def timeline(passes):
    """A band for each pass: its title and counts, a column per sample at its time, and a time
    axis in seconds from the pass's start; a legend under them."""
    seconds = max([math.ceil(p.seconds(p.end)) for p in passes] + [1])
    width = 2 * MARGIN + max(seconds * TIMELINE_SCALE, 720)
    img, draw = image.canvas(width + 1, MARGIN + len(passes) * TIMELINE_BAND + LABEL + MARGIN)
    title, small = image.font(14), image.font(12)
    for n, p in enumerate(passes):
        top = MARGIN + n * TIMELINE_BAND
        draw.text((MARGIN, top + 2), f"{pass_name(n + 1)}: {p.summary() or 'nothing composed'}",
                  fill=image.INK, font=title)
        band = top + LABEL
        for s in p.samples:
            # A composition shows from its first refresh until the next one.
            x0 = MARGIN + round(p.seconds(s.asked) * TIMELINE_SCALE)
            x1 = MARGIN + round(p.seconds(s.done + (1 if p.unit == REFRESHES else 0)) * TIMELINE_SCALE)
            draw.rectangle((x0, band, max(x0, x1 - 2), band + TIMELINE_HEIGHT - 1), fill=TIMELINE_COLOURS[s.kind])
        axis = band + TIMELINE_HEIGHT
        draw.line((MARGIN, axis + 1, MARGIN + seconds * TIMELINE_SCALE, axis + 1), fill=image.INK)
        for t in range(seconds + 1):
            x = MARGIN + t * TIMELINE_SCALE
            draw.line((x, axis + 1, x, axis + 5), fill=image.INK)
            draw.text((x + 2, axis + 4), f"{t} s", fill=image.INK, font=small)
    x, y = MARGIN, MARGIN + len(passes) * TIMELINE_BAND
    for kind in (PICTURE, FLICKER, OTHER):
        draw.rectangle((x, y + 3, x + 13, y + 16), fill=TIMELINE_COLOURS[kind])
        draw.text((x + 18, y + 2), LEGEND[kind], fill=image.INK, font=title)
        x += 40 + round(draw.textlength(LEGEND[kind], font=title))
    return img


def timeline_kinds(img):
    """The kinds of the columns of a timeline made by timeline(), in order, one list a pass."""
    colours = {c: kind for kind, c in TIMELINE_COLOURS.items()}
    lines = []
    for top in range(MARGIN, img.height - LABEL - MARGIN - TIMELINE_BAND + 1, TIMELINE_BAND):
        y = top + LABEL + TIMELINE_HEIGHT // 2
        row = [img.getpixel((x, y)) for x in range(img.width)]
        kinds = [colours[c] for i, c in enumerate(row) if c in colours and (i == 0 or row[i - 1] != c)]
        lines.append(kinds)
    return lines
