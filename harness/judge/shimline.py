# SPDX-License-Identifier: Zlib
"""The granted-surface shim's line for each mode request (GRANTED), the program's rate line,
and SDL's surface flags and library versions in words."""
import collections
import re


FULLSCREEN, DOUBLEBUF, HWSURFACE = 0x80000000, 0x40000000, 0x00000001
WIDTH, HEIGHT, BPP = 800, 600, 32  # the mode the program asks for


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


def driver(lines):
    """The video driver SDL chose, from the shim's first line among lines; "" where none says."""
    return next((found[3] for found in map(GRANTED.fullmatch, lines) if found), "")


def frames_per_second(line):
    """The program's rate from its rate line, or None."""
    try:
        return float(line.rsplit(":", 1)[1])
    except (IndexError, ValueError):
        return None


RATE_LINE = "Frames per second"  # the program's line that ends each pass


def is_rate_line(text):
    """Whether the program's line text is a rate line (after a text driver's codes, too)."""
    return RATE_LINE in text


def rates(lines):
    """The program's rates, from its rate lines among lines."""
    return [frames_per_second(line) for line in lines if is_rate_line(line)]


FLAG_NAMES = [(FULLSCREEN, "FULLSCREEN"), (DOUBLEBUF, "DOUBLEBUF"), (0x01000000, "PREALLOC"),
              (0x00000100, "HWACCEL"), (0x00000020, "NOFRAME"), (HWSURFACE, "HWSURFACE")]


def describe(flags):
    """SDL surface flags by name, SWSURFACE where HWSURFACE is not set."""
    names = [name for bit, name in FLAG_NAMES if flags & bit]
    return "|".join(names if flags & HWSURFACE else ["SWSURFACE"] + names)


COMPAT_FROM = (1, 2, 50)  # sdl12-compat's first version: the original SDL 1.2 ends at 1.2.15


def short_library(version):
    """The library of that version in two words, as a pass line names it; "" where not known."""
    if version is None:
        return ""
    number = ".".join(map(str, version))
    return f"sdl12-compat {number}" if version >= COMPAT_FROM else f"SDL {number}"


def library(version):
    """The SDL 1.2 library of that version (major, minor, patch), in words; None: not known."""
    if version is None:
        return "the SDL 1.2 library"
    number = ".".join(map(str, version))
    if version >= COMPAT_FROM:
        return f"the SDL2-backed SDL 1.2 library (sdl12-compat {number})"
    return f"the original SDL 1.2 library ({number})"


def surface(flags):
    """The kind of surface granted, in words."""
    if not flags & HWSURFACE:
        return "a software surface"
    return "a double-buffered hardware surface" if flags & DOUBLEBUF else "a single hardware surface"

