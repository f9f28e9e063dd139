"""A private Xvfb for a test or a measurement, and screenshots of it."""
import contextlib
import os
import select
import struct
import subprocess

from .image import Image


@contextlib.contextmanager
def xvfb(size="800x600x24", timeout=15):
    """Starts Xvfb on a display number it picks itself, yields ":N", always stops it."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp", "-noreset",
         "-retro"],  # patterned root: an unpainted screen is not black
        pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.close(write_end)
    try:
        # Xvfb writes the display number once it accepts clients.
        number = b""
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], timeout)
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                raise RuntimeError("Xvfb did not start: " + server.stderr.read1(4096).decode(errors="replace"))
            number += chunk
        yield ":" + number.decode().strip()
    finally:
        os.close(read_end)
        server.kill()
        server.wait(timeout=10)


def screenshot(display):
    """The root window, through xwd (TrueColor, 32 bits per pixel)."""
    data = subprocess.run(["xwd", "-root", "-silent", "-display", display],
                          check=True, capture_output=True, timeout=20).stdout
    (header_size, _, _, _, width, height, _, byte_order, _, _, _, bpp, bytes_per_line,
     _, red_mask, green_mask, blue_mask, _, _, ncolors) = struct.unpack(">20I", data[:80])
    if bpp != 32:
        raise ValueError(f"screenshot has {bpp} bits per pixel; expected 32")
    order = "little" if byte_order == 0 else "big"
    shifts = [(m, (m & -m).bit_length() - 1) for m in (red_mask, green_mask, blue_mask)]
    start = header_size + 12 * ncolors
    rows = []
    cache = {}
    for y in range(height):
        line = data[start + y * bytes_per_line: start + y * bytes_per_line + 4 * width]
        out = bytearray()
        for x in range(0, 4 * width, 4):
            word = line[x:x + 4]
            rgb = cache.get(word)
            if rgb is None:
                pixel = int.from_bytes(word, order)
                rgb = cache[word] = bytes((pixel & m) >> s for m, s in shifts)
            out += rgb
        rows.append(bytes(out))
    return Image(width, height, rows)


def windows(display):
    """Top-level windows of the root: [(id, name, width, height, viewable)]."""
    tree = subprocess.run(["xwininfo", "-root", "-children", "-display", display],
                          check=True, capture_output=True, text=True, timeout=20).stdout
    found = []
    for line in tree.splitlines():
        parts = line.split()
        if not parts or not parts[0].startswith("0x"):
            continue
        size = next(p for p in parts if "x" in p and "+" in p and p[0].isdigit())
        w, h = size.split("+")[0].split("x")
        info = subprocess.run(["xwininfo", "-id", parts[0], "-display", display],
                              capture_output=True, text=True, timeout=20).stdout
        name = line.split('"')[1] if '"' in line else ""
        found.append((parts[0], name, int(w), int(h), "IsViewable" in info))
    return found
