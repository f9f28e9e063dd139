# SPDX-License-Identifier: Zlib
"""A run in the machine for a person: the SDL 1.2 library it runs, and the lines and the
picture after the program's own."""
import collections
import os

from . import kernel, original
from .stacks import STACKS


def where(stack, arch=None, accel=None):
    """The machine's display in words, for its pictures: under which accelerator, where known."""
    arch = arch or kernel.native_arch()
    return (f"{stack} display in {'an' if arch[0] in 'aeiou' else 'a'} {arch} virtual machine"
            + (f" under {accel.upper()}" if accel else ""))


def named_library(path):
    """The SDL 1.2 library the first directory of path (LD_LIBRARY_PATH's) holding one names, as
    (implementation, directory), or None."""
    for libdir in filter(None, path.split(":")):
        library = os.path.join(libdir, "libSDL-1.2.so.0")
        if os.path.isfile(library):
            return ("compat" if original.is_compat(library) else "original"), os.path.abspath(libdir)
    return None


def library_name(library, libdir, stack, arch=None, path=""):
    """The SDL 1.2 library the machine runs on stack, as (its name, the directory path gives it or
    None, a note where path names another one, or ""): library where given, else the one path
    (LD_LIBRARY_PATH's) names, as the program itself would load, where stack runs it, else the
    original. A libdir given, or another architecture's machine, leaves path aside."""
    named = None if libdir or (arch or kernel.native_arch()) != kernel.native_arch() else named_library(path)
    if named and not library and (named[0] == "original" or STACKS[stack].crc):
        library = named[0]
    library = library or "original"
    if not named or named[0] == library:
        return library, named and named[1], ""
    return library, None, (f"LD_LIBRARY_PATH names {'the SDL2-backed' if named[0] == 'compat' else 'the original'} "
                           f"SDL 1.2 library ({named[1]}), but the machine runs the {library} one instead"
                           + (f": the SDL2-backed one runs on vkms, not {stack}"
                              if named[0] == "compat" and not STACKS[stack].crc else ""))


# The SDL 1.2 library a machine runs: its name (original or compat), its directory, what this
# machine lacks to run it and a note on LD_LIBRARY_PATH's (each a sentence, or "").
Library = collections.namedtuple("Library", "name libdir lacks note")


def library_choice(library, libdir, stack, arch=None, root=None, path=""):
    """The Library the machine runs on stack (as library_name) on root (as Guest.of): libdir, or
    the one path names, else the system's (for the original where it has none, Debian 12's
    fetched into the cache)."""
    name, named, note = library_name(library, libdir, stack, arch, path)
    libdir, lacks = libdir or named, ""
    if name == "compat":
        libdir = libdir or original.library_dir("compat", arch, root)
        if not STACKS[stack].crc:
            lacks = f"the SDL2-backed library runs on vkms, not {stack}"
        elif libdir is None:
            lacks = "no SDL2-backed SDL 1.2 library (libsdl1.2-compat)"
    else:
        try:
            libdir = libdir or original.library_dir("original", arch, root)
            found = os.path.join(libdir, "libSDL-1.2.so.0")
            if not os.path.isfile(found) or original.is_compat(found):
                raise original.Unavailable(f"none in {libdir}")
        except original.Unavailable as e:
            lacks = f"no original SDL 1.2 library: {e}"
    return Library(name, libdir, lacks, note)
