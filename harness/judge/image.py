# SPDX-License-Identifier: Zlib
"""Screen images as Pillow RGB images: files read and written, the text drawn into pictures."""
import array
import os
import sys

from PIL import Image, ImageDraw, ImageFont


FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"  # fonts-dejavu-core; Pillow's own font otherwise
INK, PAPER = (0, 0, 0), (240, 240, 240)


def load(path):
    """A PNG or PPM file (QEMU's screendumps) as RGB."""
    with Image.open(path) as img:
        return img.convert("RGB")


# Pillow's own unpackers of 16 bits a pixel (least significant byte first), by the masks they read.
_PACKED16 = {(0xf800, 0x7e0, 0x1f): "BGR;16", (0x1f, 0x7e0, 0xf800): "RGB;16",
             (0x7c00, 0x3e0, 0x1f): "BGR;15", (0x1f, 0x3e0, 0x7c00): "RGB;15"}


def from_x(data, width, height, bytes_per_line, bits_per_pixel, masks, msb_first=False):
    """RGB from a TrueColor Z-format X image, as the X server sent it: each channel where its
    mask (red, green, blue) puts it, in pixels of 16 or 32 bits, least significant byte first
    unless msb_first."""
    masks = list(masks)
    if bits_per_pixel == 32 and msb_first and sorted(masks) == [0xff, 0xff00, 0xff0000]:
        # A byte a channel: the masks name the bytes from the other end.
        masks, msb_first = [int.from_bytes(m.to_bytes(4, "big"), "little") for m in masks], False
    if bits_per_pixel == 32 and not msb_first and sorted(masks) == [0xff, 0xff00, 0xff0000]:
        order = "".join("RGB"[masks.index(0xff << 8 * i)] for i in range(3)) + "X"  # bytes, lowest first
        img = Image.frombuffer("RGB", (width, height), data, "raw", order, bytes_per_line, 1)
        return img if img.mode == "RGB" else img.convert("RGB")  # "RGBX" is mapped as it lies, in its own mode
    if bits_per_pixel not in (16, 32) or not all(masks) or masks[0] & masks[1] | masks[1] & masks[2] | \
            masks[0] & masks[2]:
        raise ValueError(f"an X image of {bits_per_pixel} bits a pixel with masks {[hex(m) for m in masks]}")
    pixels = array.array("H" if bits_per_pixel == 16 else "I")
    if pixels.itemsize * 8 != bits_per_pixel:
        raise ValueError(f"no native {bits_per_pixel}-bit integer to read the X image with")
    pixels.frombytes(b"".join(data[y * bytes_per_line:y * bytes_per_line + width * pixels.itemsize]
                              for y in range(height)))
    if msb_first != (sys.byteorder == "big"):
        pixels.byteswap()
    if bits_per_pixel == 16 and tuple(masks) in _PACKED16:
        if sys.byteorder == "big":
            pixels.byteswap()  # the unpacker reads the least significant byte first
        return Image.frombytes("RGB", (width, height), pixels.tobytes(), "raw", _PACKED16[tuple(masks)])
    # Any other layout, a channel at a time: its bits scaled to 0..255.
    channels = []
    for mask in masks:
        shift = (mask & -mask).bit_length() - 1
        top = mask >> shift
        channels.append(Image.frombytes("L", (width, height), bytes(
            ((p & mask) >> shift) * 255 // top for p in pixels)))
    return Image.merge("RGB", channels)


def font(size):
    if os.path.isfile(FONT):
        return ImageFont.truetype(FONT, size)
    return ImageFont.load_default()


def canvas(width, height):
    img = Image.new("RGB", (width, height), PAPER)
    return img, ImageDraw.Draw(img)

