# SPDX-License-Identifier: Zlib
"""What the tests read back of the harness's pictures: the kinds a strip or a timeline shows,
from the places charts lays them out at, and a screen's rows by colour."""
from harness.judge import image
from harness.judge.charts import (AGAIN_COLOURS, GAP, HEAD, LABEL, MARGIN, STRIP_BAND, STRIP_FRAMES,
                                  TIMELINE_BAND, TIMELINE_COLOURS, TIMELINE_HEIGHT)
from harness.judge.classifying import THUMBNAIL, THUMBNAIL_CURSOR, classify


def strip_kinds(img, frames=STRIP_FRAMES):
    """The classes of the pictures in a strip made by charts.strip(), one list a pass."""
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


def timeline_kinds(img):
    """The kinds of the columns of a timeline made by charts.timeline(), in order, one list a pass;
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


def row_runs(img):
    """[(first_row, last_row, colour)] where colour is (r, g, b) or None for a row of several."""
    runs = []
    for y in range(img.height):
        found = img.crop((0, y, img.width, y + 1)).getcolors(1)
        colour = found[0][1] if found else None
        if runs and runs[-1][2] == colour:
            runs[-1] = (runs[-1][0], y, colour)
        else:
            runs.append((y, y, colour))
    return runs
