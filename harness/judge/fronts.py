# SPDX-License-Identifier: Zlib
"""The CRCs vkms gives the program's picture, computed rather than measured: whole, at every
fill front of a frame being drawn, and a black screen (guest/fillfronts.py keeps them in the
user's cache)."""
import collections
import zlib

from .shimline import HEIGHT, WIDTH


def crc32_le(data, crc=0):
    """The kernel's crc32_le(crc, data): zlib's CRC-32 without its inversions."""
    return ~zlib.crc32(data, ~crc & 0xffffffff) & 0xffffffff


def crc32_zeros(count, crc=0):
    """crc32_le(bytes(count), crc), a megabyte at a time: a large screen's rows of zeros (none
    where count is not above 0, as bytes * count would give)."""
    count = max(0, count)
    chunk = bytes(min(count, 1 << 20))
    while count >= len(chunk) > 0:
        crc = crc32_le(chunk, crc)
        count -= len(chunk)
    return crc32_le(bytes(count), crc) if count else crc


# vkms composes each row into 16-bit a, r, g, b (XRGB8888 gets a = 0xffff) and its CRC is
# crc32_le over those rows, from 0.
BLACK, WHITE = bytes.fromhex("ffff000000000000"), bytes.fromhex("ffffffffffffffff")


class FillFronts(collections.namedtuple("FillFronts", "whole drawing")):
    """The CRCs vkms gives the program's picture, at the top left of a black screen as SDL's
    framebuffer driver puts it: whole, and as a set every state a frame passes through while
    it is drawn in view: the black fill has covered the lower half up to some pixel (all of
    it: the picture is black between the two fills), or the white fill has."""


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
    c = crc32_zeros(len(pixel) * ((rows - y0 - height) * columns + columns - x0 - width), c)  # after the picture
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


def of_screen(memory, screen, stride, offsets, yoffset=0):
    """The CRC vkms gives a framebuffer's visible page as it is: each XRGB8888 pixel, its
    channels at offsets (red, green, blue, in bits), composed into 16-bit a, r, g, b."""
    columns, rows = screen
    red, green, blue = (offset // 8 for offset in offsets)
    crc = 0
    row = bytearray(8 * columns)
    row[0::8] = row[1::8] = b"\xff" * columns
    for y in range(yoffset, yoffset + rows):
        pixels = memory[y * stride:y * stride + 4 * columns]
        for at, channel in ((2, red), (4, green), (6, blue)):
            row[at::8] = row[at + 1::8] = pixels[channel::4]
        crc = crc32_le(bytes(row), crc)
    return f"{crc:#010x}"
