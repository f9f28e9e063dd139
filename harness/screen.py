# SPDX-License-Identifier: Zlib
"""What a screen showed: samples classified as the whole picture, a frame being drawn or
something else, passes, and the pictures that show them (strips and timelines)."""
import collections
import math
import re
import zlib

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


def _edges(row):
    """A row of greys (bytes) as (its first grey, how many pixels of it lead, its last grey,
    how many of it end the row)."""
    first, last = row[0], row[-1]
    return first, len(row) - len(row.lstrip(bytes([first]))), last, len(row) - len(row.rstrip(bytes([last])))


def classify(img, cursor=CURSOR, blend=0):
    """PICTURE: upper half black, lower half white; FLICKER: a frame caught in the middle of
    the program's fills, at any scale: upper half black, and the lower half, from its top, the
    colour one fill has reached (black, or white) up to the fill's front, the other after it,
    the front being where the two meet within one of the picture's rows; OTHER: anything else.
    The top left cursor x cursor pixels are not looked at, and the blend rows on each side of
    the middle may be any grey, as a picture scaled to the screen has them there; so may the
    rows and pixels within blend of the front."""
    width, height = img.size
    half = height // 2
    top, bottom = half - blend, half + blend
    if not (_black(img, (0, cursor, width, top)) and _black(img, (cursor, 0, width, min(cursor, top)))):
        return OTHER
    lower = img.crop((0, top, width, height))
    red, green, blue = lower.split()
    if ImageChops.difference(red, green).getbbox() or ImageChops.difference(green, blue).getbbox():
        return OTHER  # a colour: no fill of the program's
    data = red.tobytes()
    # Each row of the lower half as 0 (black), 1 (white) or F (at the front); the front's rows
    # as where they split and whether the darker grey comes first.
    rows, fronts = [], []
    slack = 2 * blend
    for y in range(lower.height):
        first, lead, last, tail = _edges(data[y * width:(y + 1) * width])
        solid = lead == width
        if solid and y < bottom - top:
            continue  # where the halves blend
        if solid and first in (0, 255):
            rows.append("01"[first == 255])
            continue
        if not blend and (solid or {first, last} != {0, 255}) or width - lead - tail > slack or first == last:
            return OTHER
        rows.append("F")
        if not solid:
            fronts.append((lead, first < last))
    kinds = "".join(rows)
    if "0" not in kinds and "F" not in kinds:
        return PICTURE
    # Black reached above the front and white after it (the black fill), or the other way round.
    ways = {black_first for black_first, order in ((True, r"0*F*1*"), (False, r"1*F*0*"))
            if re.fullmatch(order, kinds)}
    # The rows a front may span: one of the picture's, scaled, and the blend on each side.
    if not ways or kinds.count("F") > -(-height // 600) + slack:
        return OTHER
    if fronts and (len({d for _, d in fronts}) > 1 or fronts[0][1] not in ways
                   or max(x for x, _ in fronts) - min(x for x, _ in fronts) > slack + 1):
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
        "Pass", "granted samples unit driver start end failed why refresh refreshes composed skipped fps version "
        "again place", defaults=(SAMPLES, "", 0, 0, 0, "", None, None, None, (0, 0), None, None, frozenset(), ""))):
    """One full-screen pass: the flags granted (an int), the samples of its window, what a
    sample is (SAMPLES taken from outside, or REFRESHES of the display, one a CRC entry), the
    SDL video driver that drew it, and where the window starts and ends (seconds, or refresh
    numbers). failed counts the captures that could not be taken, why says why; skipped the
    samples at its start and at its end left out as the mode change; fps is the program's
    rate line, version the library's (major, minor, patch) where the shim said it. For
    REFRESHES, refresh is the display's rate (Hz), refreshes how many it made in the window
    and composed, on vkms, about how many of those it composed (None elsewhere); again the
    refresh numbers whose entry showed the composition before once more, not a new one.
    place says, where it is worth saying, where the picture was found (which X screen)."""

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
        kept = inside[first:last]
        if fields.get("unit", SAMPLES) == SAMPLES and _one_frame(kept):
            kept = [s._replace(kind=OTHER) for s in kept]  # no fill moves in it: nothing is being drawn
        return cls(granted, kept, start=start, end=end, skipped=(first, len(inside) - last), **fields)

    def still(self):
        """Whether every sample taken from outside showed one unchanging frame that is not the
        picture (the library showing something else, such as the picture scaled wrong)."""
        return self.unit == SAMPLES and _one_frame(self.samples)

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
        if self.still():
            return f"the screen showed {STILL}, in all {total} {self.unit}"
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
# what shows it (a small copy and a CRC of the capture, or the CRC the display gave it), and
# where on the screen the picture was found (x, y, width, height), where a capture looked for it.
class Sample(collections.namedtuple("Sample", "asked done kind thumbnail crc box", defaults=(None, None))):
    @classmethod
    def of(cls, img, asked, done, blend=0, box=None):
        """A capture, with a CRC of its pixels that tells one frame from another."""
        return cls(asked, done, classify(img, CURSOR, blend), thumbnail(img), f"{zlib.crc32(img.tobytes()):#010x}",
                   box)


STILL = "one unchanging frame that is not the picture (the library's scaling?)"
STILL_MIN = 3  # samples, at least, that show a frame unchanging


def _one_frame(samples):
    return len(samples) >= STILL_MIN and samples[0].crc is not None and samples[0].kind != PICTURE \
        and all(s.crc == samples[0].crc for s in samples)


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


def frames_per_second(line):
    """The program's rate from its rate line, or None."""
    try:
        return float(line.rsplit(":", 1)[1])
    except (IndexError, ValueError):
        return None


FLAG_NAMES = [(FULLSCREEN, "FULLSCREEN"), (DOUBLEBUF, "DOUBLEBUF"), (0x01000000, "PREALLOC"),
              (0x00000100, "HWACCEL"), (0x00000020, "NOFRAME"), (HWSURFACE, "HWSURFACE")]


def describe(flags):
    """SDL surface flags by name, SWSURFACE where HWSURFACE is not set."""
    names = [name for bit, name in FLAG_NAMES if flags & bit]
    return "|".join(names if flags & HWSURFACE else ["SWSURFACE"] + names)


def pass_name(n):
    return f"Pass {n} ({'single' if n == 1 else 'double'}-buffered)"


COMPAT_FROM = (1, 2, 50)  # sdl12-compat's first version: the original SDL 1.2 ends at 1.2.15


def library(version):
    """The SDL 1.2 library of that version (major, minor, patch), in words; None: not known."""
    if version is None:
        return "the SDL 1.2 library"
    number = ".".join(map(str, version))
    if version >= COMPAT_FROM:
        return f"the SDL2-backed SDL 1.2 library (sdl12-compat {number})"
    return f"the original SDL 1.2 library ({number})"


def pass_head(n, p):
    """A pass's name with what it was asked and what it got: a pass 2 granted a software
    surface is not double-buffered, whatever it asked for."""
    return f"{pass_name(n)[:-1]}, SDL driver {p.driver or 'unknown'}, granted {describe(p.granted)})"


def counts(p):
    """The pass's counts in short, for a picture's title."""
    words = [p.summary() or f"no {p.unit} counted"]
    first, last = p.skipped
    if first + last:
        words.append(f"{first + last} at the mode change not counted")
    if p.refreshes is not None:
        missing = p.refreshes - len(p.samples) - first - last
        if missing > 0:
            words.append(f"{missing} without a CRC entry")
        if p.composed is not None:
            words.append("vkms composed every one" if p.composed >= p.refreshes else
                         f"vkms composed about {p.composed} of the {p.refreshes}")
    return "; ".join(words)


# Pictures. Both lay out a line naming what ran where, then one band a pass, top to bottom, at
# fixed places and at one width whatever the run, so that a test can read back from a file
# what each shows.
MARGIN, GAP, LABEL = 8, 4, 20  # pixels: around everything, between samples, a line of text
HEAD = 2 * LABEL               # a pass's title: its grant, then its counts
CAPTION = 18                   # under each sample of a strip: its time
STRIP_FRAMES = 8               # consecutive samples a pass shows in a strip
STRIP_BAND = HEAD + THUMBNAIL[1] + CAPTION + MARGIN

STRIP_LINE = f"Picture strip ({STRIP_FRAMES} consecutive samples of each pass, with their times)"
TIMELINE_LINE = "Timeline (a column per refresh, each pass on its own time axis, with a legend)"


def surface(flags):
    """The kind of surface granted, in words."""
    if not flags & HWSURFACE:
        return "a software surface"
    return "a double-buffered hardware surface" if flags & DOUBLEBUF else "a single hardware surface"


def _fitted(draw, xy, text, width, size=14):
    """text at xy, in the largest size up to size that fits in width pixels."""
    while size > 9 and draw.textlength(text, font=image.font(size)) > width:
        size -= 1
    draw.text(xy, text, fill=image.INK, font=image.font(size))


def _titles(draw, top, n, p, width):
    """A pass's two lines: what it asked, where SDL drew and what it got; then its counts."""
    head = f"{pass_head(n, p)[:-1]}: {surface(p.granted)})" + (f" at {p.refresh:.1f} Hz" if p.refresh else "")
    _fitted(draw, (MARGIN, top + 2), head, width - 2 * MARGIN)
    _fitted(draw, (MARGIN, top + LABEL + 1), counts(p), width - 2 * MARGIN)


def strip(passes, where="", frames=STRIP_FRAMES):
    """A line saying where it ran (where), then consecutive samples from the middle of each
    pass, a line of them a pass, each with its time from the start of the pass."""
    width = 2 * MARGIN + frames * THUMBNAIL[0] + (frames - 1) * GAP
    img, draw = image.canvas(width, MARGIN + LABEL + len(passes) * STRIP_BAND)
    small = image.font(12)
    _fitted(draw, (MARGIN, MARGIN), where, img.width - 2 * MARGIN)
    for n, p in enumerate(passes):
        top = MARGIN + LABEL + n * STRIP_BAND
        _titles(draw, top, n + 1, p, img.width)
        for i, s in enumerate(p.middle(frames)):
            x = MARGIN + i * (THUMBNAIL[0] + GAP)
            draw.rectangle((x - 1, top + HEAD - 1, x + THUMBNAIL[0], top + HEAD + THUMBNAIL[1]), outline=(128, 128, 128))
            img.paste(s.thumbnail, (x, top + HEAD))
            draw.text((x, top + HEAD + THUMBNAIL[1] + 2), f"{p.seconds(s.asked):.2f} s", fill=image.INK, font=small)
    return img


def strip_kinds(img, frames=STRIP_FRAMES):
    """The classes of the pictures in a strip made by strip(), one list a pass."""
    lines = (img.height - MARGIN - LABEL) // STRIP_BAND
    if lines < 1 or img.width != 2 * MARGIN + frames * THUMBNAIL[0] + (frames - 1) * GAP:
        raise ValueError(f"a {img.width}x{img.height} image is not a strip of {frames} pictures a line")
    kinds = []
    for n in range(lines):
        y = MARGIN + LABEL + n * STRIP_BAND + HEAD
        boxes = [(x, y, x + THUMBNAIL[0], y + THUMBNAIL[1])
                 for x in range(MARGIN, img.width - MARGIN, THUMBNAIL[0] + GAP)]
        # A place left empty (a pass with fewer samples) is all paper.
        kinds.append([classify(img.crop(b), THUMBNAIL_CURSOR, 1) for b in boxes
                      if img.crop(b).getcolors(1) != [(THUMBNAIL[0] * THUMBNAIL[1], image.PAPER)]])
    return kinds


# A timeline: a column per refresh, placed by its time, coloured by what it showed; paler where
# the display showed the frame before again without composing a new one.
TIMELINE_COLOURS = {PICTURE: (70, 130, 180), FLICKER: (230, 90, 40), OTHER: (150, 150, 150)}
AGAIN_COLOURS = {kind: tuple((c + 2 * 255) // 3 for c in colour) for kind, colour in TIMELINE_COLOURS.items()}
LEGEND = {PICTURE: "the whole picture", FLICKER: "a frame being drawn", OTHER: "something else"}
AGAIN_LEGEND = "paler: the frame before shown again, not newly composed"
UNCOUNTED = "not counted: the mode change, or no CRC entry"
UNCOUNTED_INK = (110, 110, 110)
AXIS_NAME = "seconds from the mode switch"
TIMELINE_HEIGHT, AXIS = 40, 20   # pixels: the columns, the time axis under them
TIMELINE_SECONDS = 6             # the axis's length: a pass is 5 s and a little
TIMELINE_SCALE = 160             # pixels a second, where the pass fits in TIMELINE_SECONDS
TIMELINE_WIDTH = 2 * MARGIN + TIMELINE_SECONDS * TIMELINE_SCALE + 24  # the last tick's label fits
TIMELINE_BAND = HEAD + TIMELINE_HEIGHT + AXIS + MARGIN


def timeline(passes, where=""):
    """A line saying where it ran (where), then a band for each pass: its title and counts, a
    column per refresh of its window at its time, and a time axis in seconds from the mode
    switch; the axis's name and a legend under them. A longer pass is drawn to a smaller
    scale, never to a wider picture."""
    seconds = max([math.ceil(p.seconds(p.end + 1)) for p in passes] + [TIMELINE_SECONDS])
    scale = TIMELINE_SECONDS * TIMELINE_SCALE / seconds
    img, draw = image.canvas(TIMELINE_WIDTH, MARGIN + LABEL + len(passes) * TIMELINE_BAND + 3 * LABEL + MARGIN)
    title, small = image.font(14), image.font(12)
    _fitted(draw, (MARGIN, MARGIN), where, img.width - 2 * MARGIN)

    def x_of(p, at):
        return MARGIN + round(p.seconds(at) * scale)

    for n, p in enumerate(passes):
        top = MARGIN + LABEL + n * TIMELINE_BAND
        _titles(draw, top, n + 1, p, img.width)
        band = top + HEAD
        if p.unit == REFRESHES:
            # Every refresh of the window first, as not counted; those counted are drawn over them.
            for frame in range(p.start, p.end + 1):
                draw.rectangle((x_of(p, frame), band, max(x_of(p, frame), x_of(p, frame + 1) - 2),
                                band + TIMELINE_HEIGHT - 1), outline=UNCOUNTED_INK)
        for s in p.samples:
            # A refresh shows from its start until the next one.
            x0, x1 = x_of(p, s.asked), x_of(p, s.done + (1 if p.unit == REFRESHES else 0))
            colours = AGAIN_COLOURS if s.asked in p.again else TIMELINE_COLOURS
            draw.rectangle((x0, band, max(x0, x1 - 2), band + TIMELINE_HEIGHT - 1), fill=colours[s.kind])
        axis = band + TIMELINE_HEIGHT
        draw.line((MARGIN, axis + 1, MARGIN + round(seconds * scale), axis + 1), fill=image.INK)
        for t in range(seconds + 1):
            x = MARGIN + round(t * scale)
            draw.line((x, axis + 1, x, axis + 5), fill=image.INK)
            draw.text((x + 2, axis + 4), f"{t} s", fill=image.INK, font=small)
    y = MARGIN + LABEL + len(passes) * TIMELINE_BAND
    draw.text((MARGIN, y), f"Time axis: {AXIS_NAME}, each pass its own (the return of its mode request).",
              fill=image.INK, font=title)
    x, y = MARGIN, y + LABEL
    for kind in (PICTURE, FLICKER, OTHER):
        draw.rectangle((x, y + 3, x + 13, y + 16), fill=TIMELINE_COLOURS[kind])
        draw.text((x + 18, y + 2), LEGEND[kind], fill=image.INK, font=title)
        x += 32 + round(draw.textlength(LEGEND[kind], font=title))
    x, y = MARGIN, y + LABEL
    for swatch, words in ((dict(fill=AGAIN_COLOURS[PICTURE]), AGAIN_LEGEND), (dict(outline=UNCOUNTED_INK), UNCOUNTED)):
        draw.rectangle((x, y + 3, x + 13, y + 16), **swatch)
        draw.text((x + 18, y + 2), words, fill=image.INK, font=title)
        x += 32 + round(draw.textlength(words, font=title))
    return img


def timeline_kinds(img):
    """The kinds of the columns of a timeline made by timeline(), in order, one list a pass;
    a column shown again counts as its kind."""
    colours = {c: kind for kind, c in TIMELINE_COLOURS.items()}
    colours.update({c: kind for kind, c in AGAIN_COLOURS.items()})
    lines = []
    for top in range(MARGIN + LABEL, img.height - 3 * LABEL - MARGIN - TIMELINE_BAND + 1, TIMELINE_BAND):
        y = top + HEAD + TIMELINE_HEIGHT // 2
        row = [img.getpixel((x, y)) for x in range(img.width)]
        kinds = [colours[c] for i, c in enumerate(row) if c in colours and (i == 0 or row[i - 1] != c)]
        lines.append(kinds)
    return lines
