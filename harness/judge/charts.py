# SPDX-License-Identifier: Zlib
"""The pictures of a run: a strip of samples of each pass, or a timeline of its refreshes,
laid out at fixed places so that a test can read back what each shows."""
import math
import sys

from .classifying import FLICKER, OTHER, PICTURE, THUMBNAIL
from .shimline import surface
from .tally import REFRESHES, counts, pass_head
from . import files, image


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


def keep(img, path, what):
    """The picture img saved at path, whole; False, with a line on standard error naming what
    it is and why, where it could not be."""
    try:
        files.save_png(img, path)
    except OSError as e:
        print(f"writing the {what} {path}: {e.strerror or e}", file=sys.stderr, flush=True)
        return False
    return True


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
            if s.thumbnail is not None:  # a record keeps the thumbnails its strip showed, not every one
                img.paste(s.thumbnail, (x, top + HEAD))
            draw.text((x, top + HEAD + THUMBNAIL[1] + 2), f"{p.seconds(s.asked):.2f} s", fill=image.INK, font=small)
    return img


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
