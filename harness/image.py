# SPDX-License-Identifier: Zlib
"""Screen images as Pillow RGB images: files read and written, the text drawn into pictures."""
import os

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"  # fonts-dejavu-core; Pillow's own font otherwise
INK, PAPER = (0, 0, 0), (240, 240, 240)


def load(path):
    """A PNG or PPM file (QEMU's screendumps) as RGB."""
    with Image.open(path) as img:
        return img.convert("RGB")


def from_x(data, width, height, bytes_per_line, bits_per_pixel, masks):
    """RGB from a TrueColor Z-format X image with one byte a channel, as the X server sent it."""
    if bits_per_pixel != 32 or sorted(masks) != [0xff, 0xff00, 0xff0000]:
        raise ValueError(f"an X image of {bits_per_pixel} bits a pixel with masks {[hex(m) for m in masks]}")
    order = "".join("RGB"[masks.index(0xff << 8 * i)] for i in range(3)) + "X"  # bytes, lowest first
    return Image.frombuffer("RGB", (width, height), data, "raw", order, bytes_per_line, 1)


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


def font(size):
    if os.path.isfile(FONT):
        return ImageFont.truetype(FONT, size)
    return ImageFont.load_default()


def canvas(width, height):
    img = Image.new("RGB", (width, height), PAPER)
    return img, ImageDraw.Draw(img)
