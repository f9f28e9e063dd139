# SPDX-License-Identifier: Zlib
"""The report after a run, in the same words on every display: per pass where SDL drew, what
the mode request was granted, what the screen showed, and what that means for the person
watching; or, where the screen could not be looked at, why."""
import json
import os
import signal
import sys

from . import classifying, files, shimline, tally


SOFTWARE = "A software surface is copied whole at each flip, so this pass cannot flicker on this display."
SINGLE = "A single hardware surface is drawn in visible memory, so it can flicker."
DOUBLE = "A double-buffered hardware surface should not flicker unless the display ignores the flip."
FLIPPED = ("A software surface is copied whole into a buffer that is then flipped onto the screen, so no frame "
           "is drawn in visible memory and this pass should not flicker.")
FLIPPING_DRIVERS = ("kmsdrm",)  # SDL drivers that copy a software surface to a buffer and flip it, in lower case


def meaning(granted, driver=None):
    if not granted & shimline.HWSURFACE:
        return FLIPPED if (driver or "").lower() in FLIPPING_DRIVERS else SOFTWARE
    return DOUBLE if granted & shimline.DOUBLEBUF else SINGLE


VERDICT_MIN = 10  # frames of the program, at least, that a verdict on a pass rests on
SLOW_FLIPS = 0.9  # a double buffer flipping at less than this share of the refresh rate waited for more
ONE = {tally.REFRESHES: "refresh", tally.SAMPLES: "screen sample", tally.WINDOW: "window sample"}


def counted(n, unit):
    return f"{n} {ONE.get(unit, unit) if n == 1 else unit}"


def contradiction(p):
    """What the samples say against meaning(p.granted), or "": a verdict only on at least
    VERDICT_MIN samples that showed a frame of the program, and saying how many."""
    caught, shown, said = p.count(classifying.FLICKER), p.shown(), meaning(p.granted, p.driver)
    if p.still():
        return ""  # the summary says what it showed, and that it was no frame being drawn
    partly = p.count(classifying.PARTLY)
    if shown < VERDICT_MIN and partly:
        return (f"In {partly} of the {len(p.samples)} {p.unit} the picture was partly off the screen, where what is not "
                "shown cannot be judged, so the screen says nothing about this pass.")
    if shown == 0:
        return f"None of the {len(p.samples)} {p.unit} showed the picture, so the screen says nothing about this pass."
    if shown < VERDICT_MIN:
        return (f"Only {shown} of the {len(p.samples)} {p.unit} showed a frame of the program (whole or being "
                f"drawn), too few (fewer than {VERDICT_MIN}) to judge this pass by.")
    behind = f"of the {shown} {p.unit} that showed a frame of the program"
    if said in (SOFTWARE, FLIPPED) and caught:
        return f"Yet {caught} {behind} caught it being drawn: this display does not show each frame whole."
    if said == DOUBLE and caught:
        return f"Yet {caught} {behind} caught it being drawn: this display does not follow the flip."
    if said == SINGLE and not caught:
        return f"Yet none {behind} caught it being drawn."
    return ""


def left_out(p):
    """What of the pass's window is not among its samples: the mode change at either end, and
    on a display that counts its refreshes, those that gave no CRC entry."""
    first, last = p.skipped
    ends = [f"first {first}" if first > 1 else "first" if first else "",
            f"last {last}" if last > 1 else "last" if last else ""]
    words = []
    if first or last:
        many = first + last > 1
        unit = p.unit if many else ONE.get(p.unit, p.unit)
        words.append(f"The {' and the '.join(filter(None, ends))} {unit}, the mode change, "
                     f"{'are' if many else 'is'} not counted.")
    if p.refreshes is not None:
        missing = p.refreshes - len(p.samples) - first - last
        if missing > 0:
            words.append(f"{counted(missing, p.unit).capitalize()} gave no CRC entry.")
    return " ".join(words)


def ms(seconds):
    return f"{1000 * seconds:.0f} ms"


def refreshes(p):
    """How often the display refreshed in the pass, and on vkms how many of those refreshes it
    composed: counted from its composer's trace, or else about how many, its CRC entries read apart."""
    if p.refreshes is None:
        return ""
    words = f"The display refreshed {p.refreshes} times in the pass ({p.refresh:.1f} Hz)"
    if p.composed is None:
        return words + "."
    if p.composing:
        took = f": {ms(p.composing['median'])} a composition, the median" if p.composing["median"] is not None else ""
        if p.composed >= p.refreshes:
            return words + f"; vkms composed every one (its composer traced{took})."
        return words + f"; vkms composed {p.composed} of them (its composer traced{took})."
    if p.composed >= p.refreshes:
        return words + "; vkms composed every one (each CRC read on its own)."
    return words + f"; vkms composed about {p.composed} of them (an estimate: its CRC entries read apart)."


def held(p):
    """Where a double-buffered hardware pass drew fewer frames a second than the display
    refreshed: how long each flip waited, and why, by one rule from the data: where vkms's
    traced compositions took most of a refresh, the flip waited for the one in flight; else,
    where the processor had no time to spare, the program was kept from it."""
    double = shimline.HWSURFACE | shimline.DOUBLEBUF
    if not p.fps or not p.refresh or p.granted & double != double or p.fps >= SLOW_FLIPS * p.refresh:
        return ""
    waits = p.refresh / p.fps
    words = (f"{p.fps:.1f} frames/s on a {p.refresh:.1f} Hz display: each flip waited about "
             f"{round(waits) if waits >= 1.5 else f'{waits:.1f}'} refreshes")
    period = 1 / p.refresh
    if p.composing and p.composing["median"] is not None:
        took = p.composing["median"]
        if took >= SLOW_FLIPS * period:
            return words + (f", since a flip waits for the composition in flight, and vkms took {ms(took)} a "
                            f"composition (the median) on a {ms(period)} refresh.")
        if p.shares and p.shares["idle"] < IDLE:
            return words + (f", though vkms composed in {ms(took)} of a {ms(period)} refresh: the processor had no "
                            f"time to spare (the program had {round(100 * p.shares['program'])} % of it, "
                            f"{round(100 * p.shares['idle'])} % idle).")
        return words + (f"; vkms composed in {ms(took)} of a {ms(period)} refresh and the processor had time to "
                        "spare, so neither explains it.")
    if p.composed is not None and p.composed < SLOW_FLIPS * p.refreshes:
        words += ", since a flip waits for the composition in flight, and vkms composed slower than the refresh"
    elif p.composed is not None:
        words += ", though vkms composed nearly every refresh: the program itself was slowed, likely by a " \
                 "processor shared with other work"
    return words + "."


def cut_short(p):
    if p.cut is None:
        return ""
    return f"The pass was cut short {p.cut:.1f} s into the run, before its rate line: its samples until then are counted."


def off_screen(window, screen):
    """Where the window the picture was found in ran past the edges of a screen of that size, in words."""
    (x, y, w, h), (width, height) = window, screen
    rows, columns = h - (min(height, y + h) - max(0, y)), w - (min(width, x + w) - max(0, x))
    off = " and ".join(f"{n} of its {of} {what}" for n, of, what in ((rows, h, "rows"), (columns, w, "columns")) if n)
    x, y = (str(n).replace("-", "−") for n in (x, y))
    return (f"The program's window, {w} × {h} at ({x}, {y}), ran past the edges of the {width} × {height} screen: "
            f"{off} were off it.")


def failures(p):
    return f"{p.failed} captures failed: {p.why}." if p.failed and p.samples else ""


def pass_line(n, p):
    head = tally.pass_head(n, p)
    if shimline.short_library(p.version):  # old records carry no version
        head = head.replace(", SDL driver ", f", {shimline.short_library(p.version, p.layers)}, SDL driver ", 1)
    if not p.samples:
        if p.unit == tally.REFRESHES:
            return " ".join(filter(None, [f"{head}: no {p.unit} counted.", left_out(p), refreshes(p), held(p)]))
        why = p.why or f"no {p.unit} were taken"
        return " ".join(filter(None, [f"{head}: no {p.unit}: {why}.", cut_short(p)]))
    words = [f"{head}: {p.summary()}.", cut_short(p), p.place, left_out(p), failures(p), meaning(p.granted, p.driver),
             contradiction(p), refreshes(p), held(p)]
    return " ".join(w for w in words if w)


def lines(passes):
    return [pass_line(n, p) for n, p in enumerate(passes, 1)]


IDLE = 0.05  # a processor idle less than this share of a pass had no time to spare


def capture_cost(n, shares):
    """What capturing vkms's CRCs took of the processor in pass n, from the shares of the pass's
    wall time (console.shares) that the kernel's workers, the observer, the program and the
    idle machine had."""
    workers, observer, idle = (round(100 * shares[part]) for part in ("workers", "observer", "idle"))
    processors = shares.get("processors", 1)
    wall = f" ({shares['wall']:.1f} s)" if "wall" in shares else ""
    machine = "the processor's time" if processors == 1 else f"the time of the machine's {processors} processors"
    words = (f"The CRC capture took {workers + observer} % of {machine} in pass {n}{wall}: {workers} % in the "
             f"kernel's workers, where vkms composes each refresh for its CRC, and {observer} % in the observer")
    program = round(100 * shares["program"])
    if shares["idle"] < IDLE:
        return words + f"; time the program could not draw in (it had {program} %, and {idle} % was idle)."
    return words + f"; the program had {program} %, and {idle} % was idle."


def step(lines, grants):
    """The step of the run the program was in, in words, from its own lines and the shim's (texts
    in order, grants None where no shim watched): each pass is its message, a count-down, the
    full-screen request and the drawing up to the rate line; between them, the 100 x 100 window."""
    rates = sum(map(shimline.is_rate_line, lines))
    messages = sum("Testing " in line for line in lines)
    full = None if grants is None else sum(shimline.full_screen_grant(g) is not None for g in grants)
    if not lines:
        return "at its start, before its first line"
    if rates == 2:
        return "on its way out, after pass 2's rate line"
    n = rates + 1
    if rates == messages:
        return "at the switch to the 100 × 100 window, after pass 1's rate line"
    if full is None:
        return f"during pass {n}'s count-down or its drawing"
    if full < n:
        return f"during pass {n}'s count-down, before its full-screen mode was set"
    return f"during pass {n}, after its full-screen mode was set"


def death(status, lines, grants, shell=False):
    """Where the program was killed by a signal, a sentence saying by which and in which step,
    or "": status is its exit status as Python gives it (minus the signal), or with shell as a
    shell gives it (128 and the signal)."""
    number = status - 128 if shell and status > 128 else -status if not shell and status < 0 else 0
    if not 0 < number < signal.NSIG:
        return ""
    try:
        name = signal.Signals(number).name
    except ValueError:
        name = f"signal {number}"
    return f"flicker_test was killed by {name} {step(lines, grants)}."


SERVERS = {"x11": "The X server DISPLAY={}", "wayland": "The Wayland compositor WAYLAND_DISPLAY={}"}


def gone(lost, lines, grants):
    """Where a display server went away during the run, a sentence saying which, when and in
    which step of the program, or "": lost is {"server", "name", "at", "after"}, at on the
    clock of lines and grants ([seconds, text, ...]), after seconds into the run."""
    if not lost:
        return ""
    before = [[t for at, t, *_ in entries if at <= lost["at"]] for entries in (lines, grants)]
    return (f"{SERVERS[lost['server']].format(lost['name'])} went away {lost['after']:.1f} s into the run, "
            f"{step(*before)}: what the screen showed is reported up to then.")


# Said after the report where a run's record is kept.
RECORD_LINE = "Record of what the display showed (scripts/run.sh --replay makes the report again)"


# The report as data, for machines: one object a run, its version raised when a field changes meaning.
DATA_VERSION = 1
KINDS = (classifying.PICTURE, classifying.FLICKER, classifying.OTHER, classifying.PARTLY)


def verdict(p):
    """What the screen said of the pass in one word: "caught" where samples caught a frame being
    drawn, "whole" where every frame seen was whole, "too-few" where fewer than VERDICT_MIN
    showed a frame of the program, "unseen" where none did."""
    shown = p.shown()
    if not shown:
        return "unseen"
    if shown < VERDICT_MIN:
        return "too-few"
    return "caught" if p.count(classifying.FLICKER) else "whole"


def pass_data(n, p):
    """One pass as data: what pass_line(n, p) says, field by field."""
    said, seen = meaning(p.granted, p.driver), verdict(p)
    judged = seen in ("caught", "whole")
    why = ""
    if not p.samples:
        why = p.why or ("" if p.unit == tally.REFRESHES else f"no {p.unit} were taken")
    elif not judged:
        why = contradiction(p)
    return {
        "pass": n,
        "buffering": "single" if n == 1 else "double",
        "driver": p.driver or None,
        "granted": shimline.describe(p.granted),
        "flags": p.granted,
        "library": ".".join(map(str, p.version)) if p.version else None,
        "layers": shimline.layers_data(p.version, p.driver or None, p.layers),
        "unit": p.unit,
        "samples": len(p.samples),
        "counts": {kind: p.count(kind) for kind in KINDS},
        "skipped": {"first": p.skipped[0], "last": p.skipped[1]},
        "failed_captures": p.failed,
        "refreshes": p.refreshes,
        "refresh_hz": round(p.refresh, 3) if p.refresh else None,
        "composed": p.composed,
        "composed_from": None if p.composed is None else "trace" if p.composing else "estimate",
        "composition_ms": round(1000 * p.composing["median"], 1) if p.composing and p.composing["median"] else None,
        "frames_per_second": p.fps,
        "prediction": "can-flicker" if said == SINGLE else "no-flicker",
        "verdict": seen,
        "agrees": (not contradiction(p)) if judged else None,
        "why": why or None,
        "line": pass_line(n, p),
    }


def run_data(observer, status, passes, unavailable="", notes=(), grants=()):
    """The whole run as data: the observer that watched it, the program's exit status, each
    pass, why no report could be made where none could, and the report's other sentences;
    where SDL_Init failed (the shim's lines, grants, say), its libraries and reason."""
    failure = shimline.init_failure(grants)
    return {"version": DATA_VERSION, "observer": observer, "program_status": status,
            "passes": [pass_data(n, p) for n, p in enumerate(passes, 1)],
            "unavailable": unavailable or None, "notes": [note for note in notes if note],
            "init_failed": failure and {"error": failure.error,
                                        "layers": shimline.layers_data(failure.version, None, failure.layers)}}


def outcome(data):
    """The report command's exit status: 1 where the program failed, or a pass that should not
    flicker was caught being drawn; 0 otherwise, also where nothing could be seen."""
    caught = any(p["verdict"] == "caught" and p["prediction"] == "no-flicker" for p in data["passes"])
    return 1 if data["program_status"] != 0 or caught else 0


def keep(data, path):
    """Writes the run's data as JSON to path, where one is given, whole (no part of it left
    where it could not be written); False, with a line on standard error saying why, where
    it could not be written."""
    if not path:
        return True
    if os.path.islink(path):  # neither written through nor replaced: it may be another's
        print(f"writing the report's data to {path}: it is a symbolic link", file=sys.stderr)
        return False
    try:
        files.write_whole(path, (json.dumps(data, indent=1) + "\n").encode())
    except OSError as e:
        print(f"writing the report's data to {path}: {e.strerror or e}", file=sys.stderr)
        return False
    return True
