# SPDX-License-Identifier: Zlib
"""A full-screen pass (Pass) and the samples in its window (Sample): what each counted."""
import collections
import dataclasses
import zlib

from .classifying import CURSOR, FLICKER, OTHER, PARTLY, PICTURE, SEEN, THUMBNAIL_CURSOR, classify, thumbnail
from .shimline import describe, drawing, full_screen_grant, is_rate_line


SAMPLES, REFRESHES = "screen samples", "refreshes"  # what a pass counts
WINDOW = "window samples"  # captures of the program's own window, not of what the screen showed
# The mode change: the time after a mode request's return (and before the rate line) in which
# the screen may still show it, and on a display that counts refreshes at least this many of them.
SWITCH = 0.25  # seconds
SWITCH_MIN = 2  # refreshes, on the slowest display


def pass_windows(grants, lines):
    """Each full-screen pass's window, as the report takes it: [(Grant, grant, rate line)] from
    its mode request's return (grants: the shim's lines) to its rate line (lines: the
    program's), each line given as (time, text, ...) and returned whole."""
    requests = [(grant, item) for grant, item in ((full_screen_grant(item[1]), item) for item in grants) if grant]
    ends = [item for item in lines if is_rate_line(item[1])]
    return [(grant, item, end) for (grant, item), end in zip(requests, ends)]


def windows(grants, lines):
    """pass_windows() in seconds: [(Grant, start, end)]."""
    return [(grant, start[0], end[0]) for grant, start, end in pass_windows(grants, lines)]


@dataclasses.dataclass(frozen=True)
class Pass:
    """One full-screen pass: the flags granted (an int), the samples of its window, what a
    sample is (SAMPLES taken from outside, WINDOW of the program's window alone, or REFRESHES
    of the display, one a CRC entry), the SDL video driver that drew it, and where the window starts and ends (seconds, or refresh
    numbers). failed counts the captures that could not be taken, why says why; skipped the
    samples at its start and at its end left out as the mode change; fps is the program's
    rate line, version the library's (major, minor, patch) where the shim said it, layers the
    libraries beneath it (shimline.Layer), the one that draws last. For
    REFRESHES, refresh is the display's rate (Hz), refreshes how many it made in the window
    and composed, on vkms, about how many of those it composed (None elsewhere); again the
    refresh numbers whose entry showed the composition before once more, not a new one.
    place says, where it is worth saying, where the picture was found (which X screen).
    composing, where vkms's composer was traced, is composing.summary() of the compositions
    counted in composed (else composed is an estimate); shares, where the processor was read,
    what each part took of it in the pass (console.shares). cut, where the run ended before
    the pass's rate line, is when, in seconds into the run."""

    granted: int
    samples: list
    unit: str = SAMPLES
    driver: str = ""
    start: float = 0
    end: float = 0
    failed: int = 0
    why: str = ""
    refresh: float = None
    refreshes: int = None
    composed: int = None
    skipped: tuple = (0, 0)
    fps: float = None
    version: tuple = None
    layers: tuple = ()
    again: frozenset = frozenset()
    place: str = ""
    composing: dict = None
    shares: dict = None
    cut: float = None

    def _replace(self, **fields):
        return dataclasses.replace(self, **fields)

    @classmethod
    def of(cls, granted, samples, start, end, switch=0, ending=None, **fields):
        """The samples taken from start (the mode request's return) to end (the rate line).

        In the first and last moments (switch, and ending where it differs, in the samples'
        unit) the screen can show the mode change instead of the program's frames: the
        console, a screen the library cleared to black, the next mode. Until the first whole
        picture there, and what is no frame of the program after the last, those are not
        counted; skipped says how many."""
        ending = switch if ending is None else ending
        inside = [s for s in samples if s.asked >= start and s.done <= end]
        first = 0
        while first < len(inside) and inside[first].kind not in SEEN and inside[first].asked < start + switch:
            first += 1
        # At the end, something else, or a frame being drawn that came in those moments and
        # stays as it is (one CRC over and over): the program has stopped drawing.
        last = len(inside)
        while last > first and inside[last - 1].done > end - ending and inside[last - 1].kind not in SEEN:
            if inside[last - 1].kind == FLICKER:
                run = last - 1
                while run > first and inside[run - 1].crc == inside[last - 1].crc:
                    run -= 1
                if inside[last - 1].crc is None or run == last - 1 or inside[run].asked <= end - ending:
                    break
                last = run
            else:
                last -= 1
        kept = inside[first:last]
        if fields.get("unit", SAMPLES) != REFRESHES and _one_frame(kept):
            kept = [s._replace(kind=OTHER) for s in kept]  # no fill moves in it: nothing is being drawn
        return cls(granted, kept, start=start, end=end, skipped=(first, len(inside) - last), **fields)

    def still(self):
        """Whether every sample taken from outside showed one unchanging frame that is not the
        picture (the library showing something else, such as the picture scaled wrong)."""
        return self.unit != REFRESHES and _one_frame(self.samples)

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
        partly = self.count(PARTLY)
        if other or partly:
            rest = [f"{self.count(PICTURE)} the whole picture"] + [f"{partly} {PARTLY_WORDS}"] * bool(partly) + \
                [f"{other} something else"] * bool(other)
            words += ", " + ", ".join(rest[:-1]) + " and " + rest[-1]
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
    def of(cls, img, asked, done, blend=0, box=None, cut=False):
        """A capture, with a CRC of its pixels that tells one frame from another; cut: the
        picture in it runs past the screen's edge."""
        kind = classify(img, CURSOR, blend)
        return cls(asked, done, PARTLY if cut and kind != OTHER else kind, thumbnail(img),
                   f"{zlib.crc32(img.tobytes()):#010x}", box)


PARTLY_WORDS = "the picture partly off the screen"
STILL = "one unchanging frame that is not the picture (the library's scaling?)"
STILL_MIN = 3  # samples, at least, that show a frame unchanging


def _one_frame(samples):
    return len(samples) >= STILL_MIN and samples[0].crc is not None and samples[0].kind not in SEEN \
        and all(s.crc == samples[0].crc for s in samples)


def pass_name(n):
    return f"Pass {n} ({'single' if n == 1 else 'double'}-buffered)"


def pass_head(n, p):
    """A pass's name with what it was asked and what it got: a pass 2 granted a software
    surface is not double-buffered, whatever it asked for."""
    driver = drawing(p.driver, p.layers) or "unknown"
    return f"{pass_name(n)[:-1]}, SDL driver {driver}, granted {describe(p.granted)})"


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
                         f"vkms composed {'' if p.composing else 'about '}{p.composed} of the {p.refreshes}")
    return "; ".join(words)

