# SPDX-License-Identifier: Zlib
"""The report after a run, in the same words on every display: per pass what the mode
request was granted, what the screen showed, and what that means for the person watching."""
from . import screen

SOFTWARE = "A software surface is copied whole at each flip, so this pass cannot flicker on this display."
SINGLE = "A single hardware surface is drawn in visible memory, so it can flicker."
DOUBLE = "A double-buffered hardware surface should not flicker unless the display ignores the flip."


def meaning(granted):
    if not granted & screen.HWSURFACE:
        return SOFTWARE
    return DOUBLE if granted & screen.DOUBLEBUF else SINGLE


def contradiction(p):
    """What the samples say against meaning(p.granted), or ""."""
    caught, shown, said = p.count(screen.FLICKER), p.shown(), meaning(p.granted)
    if shown == 0:
        return f"No {p.unit} showed the picture, so the screen says nothing about this pass."
    if said == SOFTWARE and caught:
        return f"Yet {caught} {p.unit} caught a frame being drawn: this display does not show each frame whole."
    if said == DOUBLE and caught:
        return f"Yet {caught} {p.unit} caught a frame being drawn: this display does not follow the flip."
    if said == SINGLE and not caught:
        return f"Yet none of the {shown} {p.unit} caught a frame being drawn."
    return ""


def pass_line(n, p):
    name = "single" if n == 1 else "double"
    words = [f"Pass {n} ({name}-buffered, granted {screen.describe(p.granted)}): {p.summary()}.",
             meaning(p.granted), contradiction(p)]
    return " ".join(w for w in words if w)


def lines(passes):
    return [pass_line(n, p) for n, p in enumerate(passes, 1)]
