# SPDX-License-Identifier: Zlib
"""The CRCs vkms gives the program's picture, computed rather than measured: whole, at every
fill front of a frame being drawn, and a black screen; kept in the user's cache."""
import array
import collections
import os
import struct
import sys
import zlib

from ..common import cache
from ..judge.shimline import HEIGHT, WIDTH


def cache_root():
    return os.path.join(cache.home(), "vkms")


def crc32_le(data, crc=0):
    """The kernel's crc32_le(crc, data): zlib's CRC-32 without its inversions."""
    return ~zlib.crc32(data, ~crc & 0xffffffff) & 0xffffffff


# vkms composes each row into 16-bit a, r, g, b (XRGB8888 gets a = 0xffff) and its CRC is
# crc32_le over those rows, from 0.
BLACK, WHITE = bytes.fromhex("ffff000000000000"), bytes.fromhex("ffffffffffffffff")


class FillFronts(collections.namedtuple("FillFronts", "whole drawing")):
    """The CRCs vkms gives the program's picture, at the top left of a black screen as SDL's
    framebuffer driver puts it: whole, and as a set every state a frame passes through while
    it is drawn in view: the black fill has covered the lower half up to some pixel (all of
    it: the picture is black between the two fills), or the white fill has."""

    def save(self, path, screen):
        values = array.array("I", [int(self.whole, 16)] + sorted(int(c, 16) for c in self.drawing))
        cache.write(path, FRONTS_HEADER.pack(FRONTS_MAGIC, FRONTS_VERSION, *screen, len(values)) + values.tobytes())

    @classmethod
    def load(cls, path, screen):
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
        return cls(f"{values[0]:#010x}", {f"{c:#010x}" for c in values[1:]})


# The cache file: magic, layout, the screen's width and height, the count of CRCs (u32, little
# endian), then the whole picture's CRC and those of the frames being drawn, in native u32.
FRONTS_MAGIC, FRONTS_VERSION = b"vkmsfill", 2
FRONTS_HEADER = struct.Struct("<8sIIII")


def fill_fronts(screen=(WIDTH, HEIGHT), width=WIDTH, height=HEIGHT):
    """Computed, not measured: by linearity, a state's CRC is the all-black one with the CRC
    of its white pixels' difference from black added (XOR); a pixel's part is the CRC of its
    difference followed by the zeros of every pixel after it on the screen."""
    columns, rows = screen
    x0, y0 = 0, 0
    black = 0
    for _ in range(rows):
        black = crc32_le(BLACK * columns, black)
    delta = bytes(a ^ b for a, b in zip(BLACK, WHITE))
    pixel = bytes(len(delta))
    # The parts of the lower half's pixels, from the last one back, skipping what lies between.
    parts = []
    c = crc32_le(delta)
    c = crc32_le(pixel * ((rows - y0 - height) * columns + columns - x0 - width), c)  # after the picture
    for y in range(height - height // 2):
        if y:
            c = crc32_le(pixel * (columns - width + 1), c)  # the rest of the row, the start of the next
        for x in range(width):
            if x:
                c = crc32_le(pixel, c)
            parts.append(c)
    parts.reverse()  # now in drawing order, top left first
    drawing, suffix = set(), 0
    # The black fill at pixel p of the lower half: the pixels from p on are still white.
    for c in reversed(parts):
        suffix ^= c
        drawing.add(black ^ suffix)
    drawing.add(black)
    # The white fill at pixel q: the pixels before q are white.
    prefix = 0
    for c in parts:
        prefix ^= c
        drawing.add(black ^ prefix)
    whole = black ^ prefix
    drawing.discard(whole)
    return FillFronts(f"{whole:#010x}", {f"{c:#010x}" for c in drawing})


def blank(screen=(WIDTH, HEIGHT)):
    """The CRC vkms gives a black screen."""
    columns, rows = screen
    crc = 0
    for _ in range(rows):
        crc = crc32_le(BLACK * columns, crc)
    return f"{crc:#010x}"


def fronts_file(screen):
    """The path of fill_fronts(screen) in the user's cache, computed first if it is not there or
    not what it claims (said on stderr)."""
    name = f"fronts-v{FRONTS_VERSION}-{screen[0]}x{screen[1]}.u32"
    path = os.path.join(cache_root(), name)
    if os.path.isfile(path):
        try:
            FillFronts.load(path, screen)
            return path
        except ValueError as e:
            print(f"vkms fill fronts {path}: {e}; computing them again", file=sys.stderr, flush=True)
    target = os.path.join(cache.writable("vkms"), name)
    if target != path and os.path.isfile(target):
        return target  # made in this run's private cache already
    fill_fronts(screen).save(target, screen)
    return target


def fronts(screen, whole=None):
    """fill_fronts(screen) from the user's cache, or computed where it cannot be written. whole
    is the picture's CRC as measured: a cache that gives another one is checked against a fresh
    computation, and replaced (said on stderr) where that differs."""
    try:
        path = fronts_file(screen)
        cached = FillFronts.load(path, screen)
    except (OSError, ValueError, cache.NoSpace):
        return fill_fronts(screen)
    if whole is None or cached.whole == whole:
        return cached
    computed = fill_fronts(screen)
    if computed != cached:
        print(f"vkms fill fronts {path}: not those of a {screen[0]}x{screen[1]} screen; computing them again",
              file=sys.stderr, flush=True)
        try:
            computed.save(path, screen)
        except (OSError, cache.NoSpace):
            pass  # a cache that cannot be written: this run has them all the same
    return computed

