# SPDX-License-Identifier: Zlib
"""Where on a grabbed screen the program's picture is."""
from PIL import ImageChops, ImageFilter

from ..judge import classifying, shimline


PICTURE_ASPECT = shimline.WIDTH / shimline.HEIGHT


def cut_off(window, box, screen):
    """Whether the picture at box (x, y, width, height, on the screen) runs past the edge of
    the screen of that size: it reaches an edge that the window it was found in (its box on
    the screen, or None) lies beyond."""
    if window is None:
        return False
    (wx, wy, ww, wh), (x, y, w, h), (width, height) = window, box, screen
    return wx < 0 and x <= 0 or wy < 0 and y <= 0 or wx + ww > width and x + w >= width \
        or wy + wh > height and y + h >= height


def _light_grey(row):
    """A row of one grey nearer white than black: the lower half's, blended."""
    found = row.getcolors(1)
    return found is not None and len(set(found[0][1])) == 1 and 128 <= found[0][1][0] < 255


def find_picture(img):
    """Where in img the program's picture is, at any scale: (kind, box) with kind PICTURE or
    FLICKER (being drawn) and box (x, y, width, height), or None. The picture is img itself,
    or the box whose lower half is img's largest white area, or, being drawn, as wide as it
    and with that white at the end or the start of its lower half."""
    def kind(box):
        inside = img.crop((box[0], box[1], box[0] + box[2], box[1] + box[3]))
        return classifying.classify(inside, classifying.CURSOR, classifying.blend_rows(box[2:]))

    whole = (0, 0) + img.size
    as_is = kind(whole)
    if as_is == classifying.PICTURE:
        return classifying.PICTURE, whole
    r, g, b = img.split()
    white = ImageChops.darker(ImageChops.darker(r, g), b).point(lambda v: 255 if v == 255 else 0)
    solid = white.filter(ImageFilter.MinFilter(5)).getbbox()  # no lone white pixels: a patterned root has them
    if solid is not None:
        x0, y0 = max(0, solid[0] - 2), max(0, solid[1] - 2)  # the filter's edge, but at the image's own
        x1, y1 = min(img.width, solid[2] + 2), min(img.height, solid[3] + 2)
        while y0 > 0 and _light_grey(img.crop((x0, y0 - 1, x1, y0))):
            y0 -= 1  # a scaled picture's rows where its halves blend belong to its lower half
        width, height = x1 - x0, 2 * (y1 - y0)
        box = (x0, y1 - height, width, height)
        if width >= 100 and abs(width / height - PICTURE_ASPECT) < 0.02 and box[1] >= 0 \
                and kind(box) == classifying.PICTURE:
            return classifying.PICTURE, box
        # A frame being drawn: the white is the lower half's end (the black fill on its way
        # down) or its start (the white fill), the picture as wide as it.
        height = round(width / PICTURE_ASPECT)
        for y in (y1 - height, y0 - height // 2):
            box = (x0, y, width, height)
            if width >= 100 and y >= 0 and y + height <= img.height and kind(box) == classifying.FLICKER:
                return classifying.FLICKER, box
    return (classifying.FLICKER, whole) if as_is == classifying.FLICKER else None

