# SPDX-License-Identifier: Zlib
"""The report after a run, in the same words on every display: per pass where SDL drew, what
the mode request was granted, what the screen showed, and what that means for the person
watching; or, where the screen could not be looked at, why."""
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
        return f"None of the {len(p.samples)} {p.unit} showed the picture, so the screen says nothing about this pass."
    if said == SOFTWARE and caught:
        return f"Yet {caught} {p.unit} caught a frame being drawn: this display does not show each frame whole."
    if said == DOUBLE and caught:
        return f"Yet {caught} {p.unit} caught a frame being drawn: this display does not follow the flip."
    if said == SINGLE and not caught:
        return f"Yet none of the {shown} {p.unit} caught a frame being drawn."
    return ""


def refreshes(p):
    """How many of the pass's refreshes the display composed, where it counts them."""
    if p.refreshes is None:
        return ""
    which = "every one was composed" if p.composed >= p.refreshes else f"{p.composed} of them were composed"
    return f"The display refreshed {p.refreshes} times in the pass ({p.refresh:.1f} Hz); {which}."


def failures(p):
    return f"{p.failed} captures failed: {p.why}." if p.failed and p.samples else ""


def pass_line(n, p):
    head = f"{screen.pass_name(n)[:-1]}, SDL driver {p.driver or 'unknown'}, granted {screen.describe(p.granted)})"
    if not p.samples:
        why = p.why or f"no {p.unit} were taken"
        return " ".join(filter(None, [f"{head}: no {p.unit}: {why}.", refreshes(p)]))
    words = [f"{head}: {p.summary()}.", failures(p), meaning(p.granted), contradiction(p), refreshes(p)]
    return " ".join(w for w in words if w)


def lines(passes):
    return [pass_line(n, p) for n, p in enumerate(passes, 1)]
