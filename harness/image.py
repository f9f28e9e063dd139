# SPDX-License-Identifier: Zlib
"""RGB screen images: screenshots, screendumps, picture strips, PNG files."""
import struct
import zlib


class Image:
    """RGB pixels, rows top to bottom, 3 bytes a pixel."""

    def __init__(self, width, height, rows):
        self.width, self.height, self.rows = width, height, rows  # rows: list of bytes

    def row_runs(self):
        """[(first_row, last_row, colour)] where colour is (r, g, b) or None for a mixed row."""
        runs = []
        for y, row in enumerate(self.rows):
            first = row[:3]
            colour = tuple(first) if row == first * self.width else None
            if runs and runs[-1][2] == colour:
                runs[-1] = (runs[-1][0], y, colour)
            else:
                runs.append((y, y, colour))
        return runs

    def scaled_down(self, factor):
        """Every factor-th pixel of every factor-th row."""
        rows = []
        for row in self.rows[::factor]:
            out = bytearray(3 * len(range(0, self.width, factor)))
            for c in range(3):
                out[c::3] = row[c::3 * factor]
            rows.append(bytes(out))
        return Image(len(range(0, self.width, factor)), len(rows), rows)

    def crop(self, x, y, width, height):
        return Image(width, height, [row[3 * x:3 * (x + width)] for row in self.rows[y:y + height]])

    def save_png(self, path):
        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

        raw = b"".join(b"\0" + row for row in self.rows)
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n"
                    + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def load_png(path):
    """An 8-bit RGB, non-interlaced PNG, as save_png and most tools write it."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour_type, _, _, interlace = header
    if (depth, colour_type, interlace) != (8, 2, 0):
        raise ValueError(f"{path}: only 8-bit RGB non-interlaced PNG is read here")
    raw, stride = zlib.decompress(idat), 3 * width
    rows, prior = [], bytes(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b, c = prior[i], prior[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prior = bytes(line)
        rows.append(prior)
    return Image(width, height, rows)


def load_ppm(path):
    """A binary (P6) PPM with 255 as its largest value, as QEMU's screendump writes it."""
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError(f"{path}: not an 8-bit binary PPM")
    width, height, pos = int(fields[1]), int(fields[2]), pos + 1
    stride = 3 * width
    return Image(width, height, [data[pos + y * stride:pos + (y + 1) * stride] for y in range(height)])


def strip(rows_of_images, gap, background=(96, 96, 96)):
    """The images laid out left to right, one line of them per inner list, with gaps between."""
    width = max(sum(i.width for i in line) + gap * (len(line) + 1) for line in rows_of_images)
    fill = bytes(background)
    out = []
    for line in rows_of_images:
        out += [fill * width] * gap
        height = max(i.height for i in line)
        for y in range(height):
            row = fill * gap
            for image in line:
                row += (image.rows[y] if y < image.height else fill * image.width) + fill * gap
            out.append(row + fill * (width - len(row) // 3))
    out += [fill * width] * gap
    return Image(width, len(out), out)
