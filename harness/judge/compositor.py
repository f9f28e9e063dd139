# SPDX-License-Identifier: Zlib
"""What a Wayland compositor's output showed of the program's picture, in words: its size and
place there against the program's 800 x 600."""
import collections

from .shimline import HEIGHT, WIDTH


def sampled(name, display=""):
    """What the samples were taken of, where the compositor's output was read: its window on an
    X display, or (no display) what grim read through wlroots' screencopy protocol."""
    where = f"its window on the X display {display}" if display else "read through its screencopy protocol (grim)"
    return f"each screen sample is {name}'s output as it composed it, {where}"


def shown(name, output, boxes):
    """Where the compositor showed the picture, from the boxes (x, y, width, height, on the
    output) of the samples that found it and the output's size; "" where none did."""
    found = collections.Counter((w, h) for _, _, w, h in filter(None, boxes))
    if not found:
        return ""
    (w, h), _ = found.most_common(1)[0]
    size = f"{w} × {h}"
    if (w, h) == (WIDTH, HEIGHT):
        scale = "at the program's own size"
    elif w * HEIGHT == h * WIDTH:
        scale = f"scaled ×{w / WIDTH:.2f} from the program's {WIDTH} × {HEIGHT}"
    else:
        scale = f"stretched from the program's {WIDTH} × {HEIGHT} (×{w / WIDTH:.2f} across, ×{h / HEIGHT:.2f} down)"
    if (w, h) == tuple(output):
        where = f"filling its {output[0]} × {output[1]} output"
    else:
        where = f"in its {output[0]} × {output[1]} output, with the rest of the output around it"
    return f"{name} showed the picture at {size}, {scale}, {where}."
