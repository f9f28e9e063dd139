# SPDX-License-Identifier: Zlib
"""The granted-surface shim's line for each mode request (GRANTED), the program's rate line,
and SDL's surface flags and library versions in words."""
import collections
import re


FULLSCREEN, DOUBLEBUF, HWSURFACE = 0x80000000, 0x40000000, 0x00000001
WIDTH, HEIGHT, BPP = 800, 600, 32  # the mode the program asks for


# The granted-surface shim's line for each mode request; lines recorded before it gave the
# library's version end at the driver, and before it named the libraries beneath, at the version.
GRANTED = re.compile(r"\d+x\d+x\d+ asked=(0x[0-9a-f]{8}) granted=(0x[0-9a-f]{8}|NULL) driver=(\S+)"
                     r"(?: version=(\d+)\.(\d+)\.(\d+)(?: sdl2=(\d+\.\d+\.\d+)/(\S+))?(?: sdl3=(\d+\.\d+\.\d+)/(\S+))?)?")
# Its line where SDL_Init failed: the same libraries, then SDL's reason, the rest of the line.
INIT_FAILED = re.compile(r"init asked=(0x[0-9a-f]{8}) failed version=(\d+)\.(\d+)\.(\d+)"
                         r"(?: sdl2=(\d+\.\d+\.\d+)/(\S+))?(?: sdl3=(\d+\.\d+\.\d+)/(\S+))? error=(.*)")
NO_DEVICE = "No available video device"  # SDL2's and SDL3's reason where no video driver would start


# A library beneath SDL 1.2: its name, its own (major, minor, patch), its video driver.
Layer = collections.namedtuple("Layer", "name version driver")
# version: the library's own (major, minor, patch), or None where the line has none; layers,
# the libraries beneath it, the one that draws last.
Grant = collections.namedtuple("Grant", "flags driver version layers", defaults=(None, ()))


def numbers(text):
    return tuple(map(int, text.split(".")))


def full_screen_grant(line):
    """The Grant of a full-screen request, from the shim's line; None for another line."""
    found = GRANTED.fullmatch(line)
    if found is None or not int(found[1], 16) & FULLSCREEN or found[2] == "NULL":
        return None
    return Grant(int(found[2], 16), found[3], tuple(map(int, found.groups()[3:6])) if found[4] else None,
                 beneath(*found.groups()[6:10]))


def beneath(sdl2, sdl2_driver, sdl3, sdl3_driver):
    """The Layers the shim's line names, from its sdl2= and sdl3= fields (None where absent)."""
    layers = []
    if sdl2:  # SDL2 on SDL3 is sdl2-compat
        layers.append(Layer("sdl2-compat" if sdl3 else "SDL", numbers(sdl2), sdl2_driver))
    if sdl3:
        layers.append(Layer("SDL", numbers(sdl3), sdl3_driver))
    return tuple(layers)


# Where SDL_Init failed: SDL 1.2's version, the layers beneath, SDL's reason.
Failure = collections.namedtuple("Failure", "version layers error")


def init_failure(lines):
    """The Failure of SDL_Init from the shim's lines, or None where it started."""
    found = next(filter(None, map(INIT_FAILED.fullmatch, lines)), None)
    if found is None:
        return None
    return Failure(tuple(map(int, found.groups()[1:4])), beneath(*found.groups()[4:8]), found[9])


def layers_of(entry):
    """The Layers kept in a record (lists, as JSON has them); () in records made before."""
    return tuple(Layer(name, tuple(version), driver) for name, version, driver in entry or ())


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


def dotted(version):
    return ".".join(map(str, version))


def stack(version, layers=()):
    """Each library, SDL 1.2's of that version first, then the layers beneath: [(name, version)]."""
    return [("sdl12-compat" if version >= COMPAT_FROM else "SDL", version)] + [(l.name, l.version) for l in layers]


def short_library(version, layers=()):
    """The library of that version and the layers beneath it, as a pass line names them
    ("sdl12-compat 1.2.78 on sdl2-compat 2.32.74 on SDL 3.4.18"); "" where not known."""
    if version is None:
        return ""
    return " on ".join(f"{name} {dotted(v)}" for name, v in stack(version, layers))


def drawing(driver, layers=()):
    """The video driver of the layer that draws: the lowest one's, else SDL 1.2's own."""
    return layers[-1].driver if layers else driver


def library(version, layers=()):
    """The SDL 1.2 library of that version (major, minor, patch) and the layers beneath it, in
    words; None: not known."""
    if version is None:
        return "the SDL 1.2 library"
    if version >= COMPAT_FROM:
        return f"the SDL2-backed SDL 1.2 library ({short_library(version, layers)})"
    return f"the original SDL 1.2 library ({dotted(version)})"


def layers_data(version, driver, layers=()):
    """The libraries as data, SDL 1.2's first and the one that draws last; None: not known."""
    if version is None:
        return None
    drivers = [driver] + [l.driver for l in layers]
    return [{"library": name, "version": dotted(v), "driver": d}
            for (name, v), d in zip(stack(version, layers), drivers)]


def surface(flags):
    """The kind of surface granted, in words."""
    if not flags & HWSURFACE:
        return "a software surface"
    return "a double-buffered hardware surface" if flags & DOUBLEBUF else "a single hardware surface"

