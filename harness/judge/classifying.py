# SPDX-License-Identifier: Zlib
"""What one screen sample shows: the whole picture, a frame being drawn, or something else;
the pointer hidden, and samples kept small."""
import re

from PIL import Image, ImageChops

from .shimline import HEIGHT, WIDTH


# Classes of a screen sample; PARTLY is the picture, or a frame being drawn, partly off the
# screen: what of it is not shown cannot be judged.
PICTURE, FLICKER, OTHER, PARTLY = "picture", "flicker", "other", "partly"
SEEN = (PICTURE, PARTLY)  # the picture shown unchanging, whole or not
CURSOR = 16  # SDL draws its own arrow cursor, up to 16x16 at the top left, into copied frames
BLEND = 2  # rows on each side of the middle where a picture scaled to the screen blends its halves
BLACK, WHITE = (0, 0, 0), (255, 255, 255)


def _extrema(img, box):
    return img.crop(box).getextrema() if box[2] > box[0] and box[3] > box[1] else ((0, 0),) * 3


def _black(img, box):
    return all(hi == 0 for _, hi in _extrema(img, box))


def _edges(row):
    """A row of greys (bytes) as (its first grey, how many pixels of it lead, its last grey,
    how many of it end the row)."""
    first, last = row[0], row[-1]
    return first, len(row) - len(row.lstrip(bytes([first]))), last, len(row) - len(row.rstrip(bytes([last])))


def blend_rows(size):
    """The blend rows of the picture shown at size (width, height): none at the program's own."""
    return 0 if tuple(size) == (WIDTH, HEIGHT) else BLEND


def classify(img, cursor=CURSOR, blend=0):
    """PICTURE: upper half black, lower half white; FLICKER: a frame caught in the middle of
    the program's fills, at any scale: upper half black, and the lower half, from its top, the
    colour one fill has reached (black, or white) up to the fill's front, the other after it,
    the front being where the two meet within one of the picture's rows; OTHER: anything else.
    The top left cursor x cursor pixels are not looked at, and the blend rows on each side of
    the middle may be any grey, as a picture scaled to the screen has them there; so may the
    rows and pixels within blend of the front."""
    width, height = img.size
    half = height // 2
    top, bottom = half - blend, half + blend
    if not (_black(img, (0, cursor, width, top)) and _black(img, (cursor, 0, width, min(cursor, top)))):
        return OTHER
    lower = img.crop((0, top, width, height))
    red, green, blue = lower.split()
    if ImageChops.difference(red, green).getbbox() or ImageChops.difference(green, blue).getbbox():
        return OTHER  # a colour: no fill of the program's
    data = red.tobytes()
    # Each row of the lower half as 0 (black), 1 (white) or F (at the front); the front's rows
    # as where they split and whether the darker grey comes first.
    rows, fronts = [], []
    slack = 2 * blend
    for y in range(lower.height):
        first, lead, last, tail = _edges(data[y * width:(y + 1) * width])
        solid = lead == width
        if solid and y < bottom - top:
            continue  # where the halves blend
        if solid and first in (0, 255):
            rows.append("01"[first == 255])
            continue
        if not blend and (solid or {first, last} != {0, 255}) or width - lead - tail > slack or first == last:
            return OTHER
        rows.append("F")
        if not solid:
            fronts.append((lead, first < last))
    kinds = "".join(rows)
    if "0" not in kinds and "F" not in kinds:
        return PICTURE
    # Black reached above the front and white after it (the black fill), or the other way round.
    ways = {black_first for black_first, order in ((True, r"0*F*1*"), (False, r"1*F*0*"))
            if re.fullmatch(order, kinds)}
    # The rows a front may span: one of the picture's, scaled, and the blend on each side.
    if not ways or kinds.count("F") > -(-height // HEIGHT) + slack:
        return OTHER
    if fronts and (len({d for _, d in fronts}) > 1 or fronts[0][1] not in ways
                   or max(x for x, _ in fronts) - min(x for x, _ in fronts) > slack + 1):
        return OTHER
    return FLICKER


def hide_pointer(img, size, blend=BLEND):
    """img with a pointer that a compositor drew over the picture painted out: where all that
    differs from the whole picture (upper half black, lower half white, each of the blend rows
    on each side of the middle its own most common colour) lies within size x size pixels, it
    takes the picture's colours. A frame being drawn differs across whole rows: kept as it is."""
    width, height = img.size
    half = height // 2
    whole = Image.new("RGB", img.size, BLACK)
    whole.paste(WHITE, (0, half + blend, width, height))
    for y in range(max(0, half - blend), half + blend):
        whole.paste(max(img.crop((0, y, width, y + 1)).getcolors(width))[1], (0, y, width, y + 1))
    box = ImageChops.difference(img, whole).getbbox()
    if box is None or box[2] - box[0] > size or box[3] - box[1] > size:
        return img
    shown = img.copy()
    shown.paste(whole.crop(box), box)
    return shown


THUMBNAIL = (160, 120)  # the size samples are kept at, for strips
THUMBNAIL_CURSOR = 4    # the cursor at that size


def thumbnail(img):
    return img.resize(THUMBNAIL, Image.NEAREST)

