# SPDX-License-Identifier: Zlib
"""vkms's fill fronts (judge/fronts.py) kept in the user's cache: the file's layout, written
once and checked when read."""
import array
import os
import struct
import sys

from ..common import cache
from ..judge.fronts import FillFronts, fill_fronts


def cache_root():
    return os.path.join(cache.home(), "vkms")


# The cache file: magic, layout, the screen's width and height, the count of CRCs (u32, little
# endian), then the whole picture's CRC and those of the frames being drawn, in native u32.
FRONTS_MAGIC, FRONTS_VERSION = b"vkmsfill", 2
FRONTS_HEADER = struct.Struct("<8sIIII")


def save(fronts, path, screen):
    values = array.array("I", [int(fronts.whole, 16)] + sorted(int(c, 16) for c in fronts.drawing))
    cache.write(path, FRONTS_HEADER.pack(FRONTS_MAGIC, FRONTS_VERSION, *screen, len(values)) + values.tobytes())


def load(path, screen):
    """The fronts saved for screen at path; ValueError saying why where the file is not that."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < FRONTS_HEADER.size:
        raise ValueError(f"{len(data)} bytes, shorter than its header")
    magic, version, columns, rows, count = FRONTS_HEADER.unpack_from(data)
    if magic != FRONTS_MAGIC or version != FRONTS_VERSION:
        raise ValueError(f"not fill fronts of layout {FRONTS_VERSION}")
    if (columns, rows) != tuple(screen):
        raise ValueError(f"made for a {columns}x{rows} screen, not {screen[0]}x{screen[1]}")
    if count < 1 or len(data) != FRONTS_HEADER.size + 4 * count:
        raise ValueError(f"{len(data)} bytes where its header promises {count} CRCs")
    values = array.array("I")
    values.frombytes(data[FRONTS_HEADER.size:])
    return FillFronts(f"{values[0]:#010x}", {f"{c:#010x}" for c in values[1:]})


def fronts_file(screen):
    """The path of fill_fronts(screen) in the user's cache, computed first if it is not there or
    not what it claims (said on stderr)."""
    name = f"fronts-v{FRONTS_VERSION}-{screen[0]}x{screen[1]}.u32"
    path = os.path.join(cache_root(), name)
    if os.path.isfile(path):
        try:
            load(path, screen)
            return path
        except ValueError as e:
            print(f"vkms fill fronts {path}: {e}; computing them again", file=sys.stderr, flush=True)
    target = os.path.join(cache.writable("vkms"), name)
    if target != path and os.path.isfile(target):
        return target  # made in this run's private cache already
    save(fill_fronts(screen), target, screen)
    return target


def fronts(screen, whole=None, keep=True):
    """fill_fronts(screen) from the user's cache, or computed where it cannot be written. whole
    is the picture's CRC as measured: a cache that gives another one is checked against a fresh
    computation, and replaced (said on stderr) where that differs. Without keep (a record read
    back, whose screen anyone could have written), the cache is read but never written."""
    if not keep:
        path = os.path.join(cache_root(), f"fronts-v{FRONTS_VERSION}-{screen[0]}x{screen[1]}.u32")
        try:
            cached = load(path, screen)
        except (OSError, ValueError):
            return fill_fronts(screen)
        return cached if whole is None or cached.whole == whole else fill_fronts(screen)
    try:
        path = fronts_file(screen)
        cached = load(path, screen)
    except (OSError, ValueError, cache.NoSpace):
        return fill_fronts(screen)
    if whole is None or cached.whole == whole:
        return cached
    computed = fill_fronts(screen)
    if computed != cached:
        print(f"vkms fill fronts {path}: not those of a {screen[0]}x{screen[1]} screen; computing them again",
              file=sys.stderr, flush=True)
        try:
            save(computed, path, screen)
        except (OSError, cache.NoSpace):
            pass  # a cache that cannot be written: this run has them all the same
    return computed

