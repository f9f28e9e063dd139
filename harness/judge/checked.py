# SPDX-License-Identifier: Zlib
"""A kept record read and checked before anything judges it: a record comes from another
machine, so the file is read only where it is a regular file of at most MAX_BYTES, and each
field of the console's record and the X observer's is checked against what a run writes (its
type, its range, its size, the order the judging takes for granted). What comes back holds
only the fields known, every text with its control characters escaped. What fails is a
Bad: the field, and what is wrong with it. The standard library only: kind_of() runs before
Pillow is loaded."""
import base64
import binascii
import json
import math
import os
import re
import stat
import struct
import zlib

# Real records: an X run's about 14 KB, a console run's 7 KB at 10 Hz to 108 KB at 144 Hz
# (about 37 bytes an entry). Far above those, and small enough to judge in well under a second.
MAX_BYTES = 8 << 20
MAX_ENTRIES = 200_000     # CRC entries or samples: a 1000 Hz display read for over three minutes
MAX_LINES = 10_000        # the program's lines, or the shim's (a run prints about ten)
MAX_TEXT = 4096           # characters in one text
MAX_PASSES = 64           # the program makes two full-screen passes
MAX_PROCESSORS = 4096
MAX_SIDE = 16384          # a screen's width or height
VKMS_SIDE = 8192          # vkms's own largest mode
MIN_SCREEN = (800, 600)   # the program's picture: the console observer needs a screen that holds it
MAX_SECONDS = 1e10        # a clock's reading, in seconds
MAX_FRAME = 1 << 53       # a refresh count
MAX_THUMBNAIL = 128 << 10  # characters of one thumbnail's base64
THUMBNAIL = (160, 120)    # classifying.THUMBNAIL: the size samples are kept at
THUMBNAILS = 8            # charts.STRIP_FRAMES: only the samples a strip shows keep theirs
KINDS = ("picture", "flicker", "other", "partly")  # classifying's kinds of sample


class Bad(ValueError):
    """A record that is not what a run writes: where (a field, as "pass 2's samples[14][0]";
    "" for the whole) and what."""

    def __init__(self, where, what):
        super().__init__(f"{where}: {what}" if where else what)
        self.where, self.what = where, what


_CONTROL = re.compile("[\x00-\x08\x0a-\x1f\x7f-\x9f\u2028\u2029]")


def shown(text):
    """text with its control characters escaped (\\x1b), safe on a terminal and in a picture;
    a tab, all a line needs, kept."""
    return _CONTROL.sub(lambda m: f"\\x{ord(m[0]):02x}" if ord(m[0]) < 0x100 else f"\\u{ord(m[0]):04x}", text)


def read(path, limit=MAX_BYTES):
    """The bytes of the regular file at path, at most limit of them; OSError, or Bad where it
    is no regular file or is larger. Opened without waiting (a FIFO with no writer), and
    checked before anything is read (a device, a directory)."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | getattr(os, "O_NOCTTY", 0))
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise Bad("", "not a regular file")
        if st.st_size > limit:
            raise Bad("", f"{st.st_size} bytes, more than a record's {limit}")
        with os.fdopen(os.dup(fd), "rb") as f:
            data = f.read(limit + 1)
    finally:
        os.close(fd)
    if len(data) > limit:
        raise Bad("", f"more than a record's {limit} bytes")
    return data


def parse(data):
    """The JSON object in data; Bad where it is none. NaN and Infinity parse, and are refused
    in the field that holds them."""
    try:
        value = json.loads(data)
    except RecursionError:
        raise Bad("", "not a record: nested too deep") from None
    except ValueError as e:
        raise Bad("", f"not a record: {shown(str(e))}") from None
    if not isinstance(value, dict):
        raise Bad("", "not a record: not a JSON object")
    return value


def load(path):
    """The JSON object kept at path, read with read() and parse(), not yet checked."""
    return parse(read(path))


def _at(where, key):
    if isinstance(key, int):
        return f"{where}[{key}]"
    return f"{where}'s {key}" if where else key


# Each check takes (value, where) and gives the value checked (texts escaped) or raises Bad.
def number(lo=0.0, hi=MAX_SECONDS):
    def check(v, where):
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            raise Bad(where, "not a number")
        if not math.isfinite(v):
            raise Bad(where, "not a finite number")
        if not lo <= v <= hi:
            raise Bad(where, f"{v} is out of range ({lo} to {hi})")
        return v
    return check


def integer(lo, hi):
    def check(v, where):
        if isinstance(v, bool) or not isinstance(v, int):
            raise Bad(where, "not an integer")
        if not lo <= v <= hi:
            raise Bad(where, f"{v} is out of range ({lo} to {hi})")
        return v
    return check


def boolean(v, where):
    if not isinstance(v, bool):
        raise Bad(where, "not true or false")
    return v


def text(limit=MAX_TEXT):
    def check(v, where):
        if not isinstance(v, str):
            raise Bad(where, "not a text")
        if len(v) > limit:
            raise Bad(where, f"a text of {len(v)} characters, more than {limit}")
        return shown(v)
    return check


def pattern(regex, what):
    compiled = re.compile(regex)

    def check(v, where):
        if not isinstance(v, str) or not compiled.fullmatch(v):
            raise Bad(where, f"not {what}")
        return v
    return check


crc = pattern(r"0x[0-9a-f]{8}", "a CRC (0x and 8 hexadecimal digits)")


def one_of(*values):
    def check(v, where):
        if not isinstance(v, str) or v not in values:
            raise Bad(where, f"not one of {', '.join(values)}")
        return v
    return check


def nullable(inner):
    return lambda v, where: None if v is None else inner(v, where)


def array(item, limit, ordered=None):
    """A list of at most limit items; ordered(before, after), where given, says which
    neighbours are in the order the judging relies on."""
    def check(v, where):
        if not isinstance(v, list):
            raise Bad(where, "not a list")
        if len(v) > limit:
            raise Bad(where, f"{len(v)} items, more than {limit}")
        out = [item(x, _at(where, n)) for n, x in enumerate(v)]
        if ordered:
            for n in range(1, len(out)):
                if not ordered(out[n - 1], out[n]):
                    raise Bad(_at(where, n), "out of order with the one before")
        return out
    return check


def row(*items, least=None):
    """A list of len(items) of the given kinds (least: the fewest, where a later one may be left out)."""
    least = len(items) if least is None else least

    def check(v, where):
        if not isinstance(v, list):
            raise Bad(where, "not a list")
        if not least <= len(v) <= len(items):
            raise Bad(where, f"{len(v)} items, not {len(items)}")
        return [c(x, _at(where, n)) for n, (c, x) in enumerate(zip(items, v))]
    return check


def fields(required, optional=None):
    """An object with every required field and any of optional ones; others are left out."""
    optional = optional or {}

    def check(v, where):
        if not isinstance(v, dict):
            raise Bad(where, "not an object")
        out = {}
        for name, c in {**required, **optional}.items():
            if name in v:
                out[name] = c(v[name], _at(where, name))
            elif name in required:
                raise Bad(_at(where, name), "missing")
        return out
    return check


def mapping(key, value, limit):
    def check(v, where):
        if not isinstance(v, dict) or len(v) > limit:
            raise Bad(where, f"not an object of at most {limit} fields")
        return {key(k, _at(where, "key")): value(x, _at(where, shown(k))) for k, x in v.items()}
    return check


seconds = number()
side = integer(1, MAX_SIDE)
frame = integer(0, MAX_FRAME)
status = integer(-255, 255)


def in_time(a, b):
    return a[0] <= b[0]


# The console's record (guest/consolerecord.Record): it names no kind, and no version. A
# line has its refresh count where the display's was read (not where no report was made).
CONSOLE_LINE = row(seconds, text(), frame, least=2)


def in_refreshes(a, b):
    return a[0] <= b[0] and (len(a) < 3 or len(b) < 3 or a[2] <= b[2])


PROCESSOR_PART = number(0.0, MAX_SECONDS)
SHOWN = ("console", "program", "picture", "other", "unsettled")  # what the display showed after the program
PROCESSORS = array(integer(0, MAX_PROCESSORS), MAX_PROCESSORS)
CONSOLE = fields({}, {
    "kind": one_of("console"),
    "unavailable": text(),
    "reference": nullable(crc),
    "settled": nullable(frame),
    "lines": array(CONSOLE_LINE, MAX_LINES, in_refreshes),
    "grants": array(CONSOLE_LINE, MAX_LINES, in_refreshes),
    "entries": array(row(seconds, frame, crc), MAX_ENTRIES, lambda a, b: a[0] <= b[0] and a[1] < b[1]),
    "screen": row(integer(MIN_SCREEN[0], MAX_SIDE), integer(MIN_SCREEN[1], MAX_SIDE)),
    "vkms": boolean,
    "computable": boolean,
    "black": nullable(crc),
    "black_settled": nullable(frame),
    "black_unavailable": text(),
    "asked": nullable(row(text(), side, side, nullable(number(0.0, 10_000.0)))),
    "console": nullable(row(side, side, number(0.0, 10_000.0))),
    "status": status,
    "display": nullable(text()),
    "arch": nullable(text()),
    "where": nullable(text()),
    "accel": nullable(text()),
    "processor": array(fields({"step": one_of("grant", "rate"), "at": seconds,
                                **{part: PROCESSOR_PART for part in ("workers", "observer", "program", "busy", "idle")}},
                               {"processors": integer(1, MAX_PROCESSORS), "cpus": nullable(PROCESSORS),
                                "each": array(row(PROCESSOR_PART, PROCESSOR_PART), MAX_PROCESSORS)}),
                       2 * MAX_PASSES),
    "composer": nullable(PROCESSORS),
    "compositions": array(row(seconds, seconds), MAX_ENTRIES, in_time),
    "compositions_since": seconds,
    "compositions_unavailable": text(),
    "composer_preempted": array(row(seconds, text(64)), MAX_ENTRIES, lambda a, b: a[0] <= b[0]),
    "numbered": one_of("frame", "arrival"),
    "console_back": fields({"left": nullable(one_of(*SHOWN)), "then": nullable(one_of(*SHOWN)),
                            "given_back": array(one_of("framebuffer", "pan", "realign", "mode"), 3)},
                           {"failed": text(), "console_crc": crc}),
})


def console(record):
    """The console's record checked (CONSOLE); Bad naming the field where it is not one."""
    checked = CONSOLE(record, "")
    if checked.get("vkms") and "screen" in checked and max(checked["screen"]) > VKMS_SIDE:
        raise Bad("screen", f"larger than vkms's own {VKMS_SIDE} x {VKMS_SIDE}")
    for n, (start, end) in enumerate(checked.get("compositions", [])):
        if start > end:
            raise Bad(f"compositions[{n}]", "ends before it starts")
    return checked


# The X observer's record (xcapture/xrecord.XRecord, observed()), of version 1.
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
PNG_CHANNELS = {0: 1, 2: 3, 4: 2, 6: 4}  # by colour type (grey, RGB, and either with alpha), at 8 bits a channel
PNG_CHUNKS = {b"IHDR", b"tRNS", b"IDAT", b"IEND", b"pHYs", b"gAMA", b"sRGB", b"cHRM", b"bKGD", b"tIME"}


def thumbnail(v, where):
    """A sample's thumbnail: a PNG, in base64, of at most THUMBNAIL's size, read from its
    header and its pixels decompressed to a bound before Pillow sees it."""
    v = text(MAX_THUMBNAIL)(v, where)
    try:
        png = base64.b64decode(v, validate=True)
    except (binascii.Error, ValueError):
        raise Bad(where, "not base64") from None
    if not png.startswith(PNG_SIGNATURE):
        raise Bad(where, "not a PNG")
    at, chunks, pixels = len(PNG_SIGNATURE), [], []
    while at < len(png):
        if at + 12 > len(png):
            raise Bad(where, "a PNG cut short")
        length, name = struct.unpack_from(">I4s", png, at)
        body = png[at + 8:at + 8 + length]
        if len(body) != length or at + 12 + length > len(png):
            raise Bad(where, "a PNG cut short")
        if struct.unpack_from(">I", png, at + 8 + length)[0] != zlib.crc32(name + body):
            raise Bad(where, "a PNG whose chunk's CRC is wrong")
        if name not in PNG_CHUNKS:
            raise Bad(where, f"a PNG with a chunk {shown(name.decode('latin-1'))!r}, not one of a thumbnail")
        chunks.append(name)
        if name == b"IDAT":
            pixels.append(body)
        elif name == b"IHDR":
            if len(chunks) != 1 or length != 13:
                raise Bad(where, "a PNG whose header is not its first chunk")
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        at += 12 + length
        if name == b"IEND":
            break
    if not chunks or chunks[0] != b"IHDR" or chunks[-1] != b"IEND" or not pixels:
        raise Bad(where, "a PNG without its header, pixels or end")
    if not (0 < width <= THUMBNAIL[0] and 0 < height <= THUMBNAIL[1]):
        raise Bad(where, f"a picture of {width} x {height}, larger than a thumbnail's {THUMBNAIL[0]} x {THUMBNAIL[1]}")
    if depth != 8 or colour not in PNG_CHANNELS or interlace:
        raise Bad(where, "a PNG of a layout no thumbnail has")
    size = height * (1 + width * PNG_CHANNELS[colour])
    inflate = zlib.decompressobj()
    try:
        raw = inflate.decompress(b"".join(pixels), size + 1)
    except zlib.error:
        raise Bad(where, "a PNG whose pixels do not decompress") from None
    if len(raw) != size:
        raise Bad(where, f"a PNG whose pixels decompress to {'more' if len(raw) > size else 'less'} than "
                         f"its {width} x {height}")
    if max(raw[::size // height]) > 4:
        raise Bad(where, "a PNG with a row of no filter PNG has")
    return v


SAMPLE = row(seconds, seconds, one_of(*KINDS), nullable(crc),
             nullable(row(integer(0, MAX_SIDE), integer(0, MAX_SIDE), side, side)), nullable(thumbnail))
X_LINE = row(seconds, text())
X_SCREEN = fields({}, {"number": integer(0, 1024), "screens": integer(0, 1024), "size": row(side, side),
                       "found_on": mapping(text(16), integer(0, MAX_ENTRIES), 1024)})
X_PASS = fields({
    "granted": integer(0, 0xffffffff), "driver": text(), "version": nullable(row(*[integer(0, 65535)] * 3)),
    "fps": nullable(number(0.0, 1e6)), "start": seconds, "end": seconds, "switch": number(0.0, 3600.0),
    "failed": integer(0, MAX_ENTRIES * 100), "why": text(), "place": text(),
    "samples": nullable(array(SAMPLE, MAX_ENTRIES, in_time))}, {
    "screen": nullable(X_SCREEN), "cut": nullable(seconds), "unit": one_of("screen samples", "window samples"),
    "layers": nullable(array(row(text(64), row(*[integer(0, 65535)] * 3), text(64)), 4))})
X_FIELDS = {"kind": one_of("x11"), "version": integer(1, 1), "lines": array(X_LINE, MAX_LINES, in_time),
            "grants": array(X_LINE, MAX_LINES, in_time), "status": status, "display": text(), "arch": text(),
            "elsewhere": text(), "desktop": text(), "libdecor": text()}
X_OPTIONAL = {"lost": nullable(fields({"server": one_of("x11", "wayland"), "name": text(), "at": seconds,
                                       "after": seconds}))}


def _x_pass(v, where):
    entry = X_PASS(v, where)
    if entry["start"] > entry["end"]:
        raise Bad(_at(where, "end"), "before its start")
    for n, s in enumerate(entry["samples"] or []):
        if s[0] > s[1]:
            raise Bad(_at(where, f"samples[{n}][1]"), "before the moment it was asked for")
    kept = sum(s[5] is not None for s in entry["samples"] or [])
    if kept > THUMBNAILS:
        raise Bad(_at(where, "samples"), f"{kept} thumbnails, more than the {THUMBNAILS} its strip shows")
    return entry


def x11(record):
    """The X observer's record checked (its fields, each pass's, each sample's); Bad naming
    the field where it is not one."""
    checked = fields(X_FIELDS, X_OPTIONAL)(record, "")
    passes = record["passes"]
    if not isinstance(passes, list) or len(passes) > MAX_PASSES:
        raise Bad("passes", f"not a list of at most {MAX_PASSES} passes")
    checked["passes"] = [_x_pass(entry, f"pass {n}") for n, entry in enumerate(passes, 1)]
    return checked


def kind(record):
    """A record's kind, as its "kind" field names it (None where it names none), shown safely."""
    value = record.get("kind")
    if value is None:
        return None
    if not isinstance(value, str) or len(value) > 64:
        raise Bad("kind", "not a short text")
    return shown(value)
