#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""The observers' judgement on synthetic observations, one group of cases per call:
CRC streams grouped into compositions and settled, passes counted and reported, the
picture found on a screen, and the words where SDL drew elsewhere or nothing could be seen.

    observer.py --list | GROUP
"""
import json
import os
import sys

from PIL import Image, ImageDraw

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import console, report, screen, vm, x11, xserver  # noqa: E402

WHOLE, OTHER_CRC = "0xf77819e5", "0x12345678"


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def stream(hz, compositions, delay=0.04, gaps=()):
    """CRC entries as vkms's debugfs gives them: each composition (first frame, last frame,
    CRC) read delay seconds after its last refresh, an entry per refresh it covers, the n-th
    entry read gaps[n] seconds later than the one before (a reader kept waiting)."""
    entries, late = [], 0.0
    for first, last, crc in compositions:
        at = (last + 1) / hz + delay
        for frame in range(first, last + 1):
            late += gaps[len(entries)] if len(entries) < len(gaps) else 0.0
            entries.append((at + late + 0.0001 * (frame - first), frame, crc))
    return entries


def group_compositions():
    one = [(n, n, WHOLE) for n in range(40)]
    cases = {
        # The composer behind: three refreshes of one frame, reported together, are one composition.
        "missed refreshes": (stream(60, [(0, 2, WHOLE), (3, 3, WHOLE), (4, 7, OTHER_CRC), (8, 9, WHOLE)]
                                    + [(n, n, WHOLE) for n in range(10, 40)]), 34),
        # The reader pre-empted in the middle of a burst: still one composition.
        "split burst": (stream(60, [(0, 3, WHOLE)] + [(n, n, WHOLE) for n in range(4, 40)], delay=0.002,
                               gaps=[0, 0.012, 0.009]), 37),
        # A slow display, every refresh composed and read late: each its own.
        "10 Hz": (stream(10, one, delay=0.075), 40),
        "240 Hz": (stream(240, one, delay=0.001), 40),
    }
    for name, (entries, want) in cases.items():
        got = console.compositions(entries, 1 / int(name.split()[0]) if name[0].isdigit() else 1 / 60)
        check(len(got) == want, f"{name}: {len(got)} compositions, want {want}")
        check(all(len({e[2] for e in g}) == 1 for g in got), f"{name}: a composition of several CRCs")


def group_recorded():
    """A run on vkms at 10 Hz whose pass 2 was read ever later under load: every refresh is
    still its own composition, whole."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "vkms-10hz-record.json")) as f:
        first, second = console.Record(json.load(f)).passes()
    check((second.count(screen.PICTURE), len(second.samples), second.composed, second.refreshes) == (51, 51, 51, 51),
          f"pass 2: {report.pass_line(2, second)}")
    check((first.count(screen.FLICKER), len(first.samples)) == (34, 49), f"pass 1: {first.summary()}")


def group_settle():
    cases = {
        # Refresh rate, CRCs after a blink, and the frame it must have settled by.
        "10 Hz": (10, [OTHER_CRC] * 3 + [WHOLE] * 10, 7),
        "60 Hz": (60, [OTHER_CRC] * 5 + [WHOLE] * 40, 34),
        "144 Hz": (144, [WHOLE] * 100, 71),
        "never": (60, [WHOLE, OTHER_CRC] * 40, None),
    }
    for name, (hz, crcs, by) in cases.items():
        entries = [(n / hz + 0.002, n, crc) for n, crc in enumerate(crcs)]
        first = next((n for n in range(len(entries)) if console.settled(entries[:n + 1], -1)), None)
        check(first == by, f"{name}: settled at frame {first}, want {by}")
        if by is not None:
            check(console.settled(entries, -1) == WHOLE, f"{name}: settled on the wrong CRC")
    check(console.settled([(0.0, 1, WHOLE), (0.1, 2, WHOLE)], 2) is None, "settled on frames before the mark")


def record(pass1, pass2, hz=10, switching=()):
    """A console record: two passes of CRCs (one a refresh), their grants and rate lines, each
    pass's frames starting a few refreshes after its grant, after those switching shows."""
    entries, lines, grants, frame = [], [], [], 30
    for n, crcs in enumerate((pass1, pass2)):
        flags = "0x00000021" if n == 0 else "0x40000021"
        grants.append([frame / hz, f"800x600x32 asked=0x{0x80000001 | n << 30:08x} granted={flags} driver=fbcon",
                       frame])
        for crc in (list(switching) + [None] * 3)[:3] + crcs:
            frame += 1
            if crc is not None:
                entries.append([frame / hz + 0.03, frame, crc])
        lines.append([frame / hz, "Frames per second: 10.000000", frame])
        frame += 40
    return console.Record(reference=WHOLE, entries=entries, grants=grants, lines=lines, screen=[800, 600], vkms=False)


def on_vkms(rec, *drawing):
    """The record as vkms's, where drawing are the CRCs of frames being drawn."""
    rec["vkms"] = True
    rec.fronts = lambda: type("Fronts", (), {"drawing": set(drawing)})()
    return rec


def group_passes():
    drawn = "0xaaaaaaaa"
    # Never whole: every frame counted all the same, and said.
    never = record([drawn] * 45, [WHOLE] * 50).passes()
    check([len(p.samples) for p in never] == [45, 50], f"composed frames counted {[len(p.samples) for p in never]}")
    ended = on_vkms(record([drawn] * 45 + [OTHER_CRC], [WHOLE] * 50), drawn).passes()[0]  # the next mode came first
    check(len(ended.samples) == 45, f"{ended.summary()}: the next mode counted")
    line = report.pass_line(1, never[0])
    check("45 of 45 composed refreshes showed a frame being drawn" in line and "Yet" not in line, line)
    # Something else among them, on vkms where it can be told: all three counts.
    mixed = on_vkms(record([OTHER_CRC] * 30 + [WHOLE] * 10 + [drawn] * 5, [WHOLE] * 50), drawn)
    line = report.pass_line(1, mixed.passes()[0])
    check("5 of 45 composed refreshes showed a frame being drawn (11.1 %), 10 the whole picture and 30 something "
          "else" in line, line)
    # The mode change: the cleared screen right after the grant is not the program's.
    cleared = record([WHOLE] * 50, [WHOLE] * 50, switching=["0x49d11f3b", WHOLE, WHOLE]).passes()
    check([p.count(screen.FLICKER) for p in cleared] == [0, 0], f"mode change counted: {[p.summary() for p in cleared]}")
    check("every one was composed" in report.pass_line(2, cleared[1]), report.pass_line(2, cleared[1]))
    # Refreshes missed: said.
    gappy = record([WHOLE] * 50, [WHOLE] * 50)
    gappy["entries"] = [e for e in gappy["entries"] if e[1] % 5]
    check("of them were composed" in report.pass_line(1, gappy.passes()[0]), report.pass_line(1, gappy.passes()[0]))


def group_no_report():
    # A pass whose every capture failed says why, and never "0 of 0".
    refused = screen.Pass(0x80000000, [], driver="x11", failed=12,
                          why="the X server refused them (GetImage of the root window: BadMatch)")
    line = report.pass_line(1, refused)
    check("0 of 0" not in line and "BadMatch" in line and "cannot flicker" not in line, line)
    # The guest's reason reaches the host's report; no record at all is said too.
    said = ["No report of what the screen showed: /dev/fb0 shows 640x480 at 32 bits per pixel ..."]
    check(vm.closing(True, console.Record(unavailable="x"), said, [], os.devnull) == said, "the guest's reason lost")
    check(vm.closing(True, console.Record(unavailable="it broke"), [], [], os.devnull)
          == ["No report of what the screen showed: it broke."], "no reason when the guest printed none")
    check(vm.closing(True, None, [], [], os.devnull) == ["No report of what the screen showed: the guest sent none."],
          "no record")
    check(console.Record(unavailable="x").passes() == [], "passes of a record that has none")


def group_where():
    cases = [
        ("x11", {"DISPLAY": ":0"}, True, ""),
        ("caca", {"DISPLAY": ":77"}, False,
         "SDL drew as text in this terminal, not on the X display DISPLAY=:77, which does not answer"),
        ("offscreen", {"DISPLAY": ":77"}, False,
         "SDL drew into memory only, on no screen, not on the X display DISPLAY=:77, which does not answer"),
        ("dummy", {"DISPLAY": ":0"}, True, "SDL drew into memory only, on no screen, not on the X display DISPLAY=:0"),
        ("wayland", {"DISPLAY": ":1", "WAYLAND_DISPLAY": "wayland-1"}, True,
         "SDL drew through SDL2's own Wayland driver, on the Wayland compositor WAYLAND_DISPLAY=wayland-1, whose "
         "windows an X client cannot capture, not on its X server DISPLAY=:1"),
        ("x11", {"DISPLAY": ":77"}, False, "SDL drew on the X display DISPLAY=:77, not on the X display "
                                          "DISPLAY=:77, which does not answer"),
    ]
    for driver, env, answers, want in cases:
        got = x11.where(driver, env, answers)
        check(got == want, f"{driver} {env}: {got!r}, want {want!r}")


def picture(size, scaled=False):
    img = Image.new("RGB", size, (0, 0, 0))
    ImageDraw.Draw(img).rectangle((0, size[1] // 2, size[0], size[1]), fill=(255, 255, 255))
    if scaled:  # a scaled picture blends the rows where its halves meet
        ImageDraw.Draw(img).line((0, size[1] // 2 - 1, size[0], size[1] // 2 - 1), fill=(57, 57, 57))
        ImageDraw.Draw(img).line((0, size[1] // 2, size[0], size[1] // 2), fill=(198, 198, 198))
    return img


def screen_with(size, inner, at, background=(0, 0, 0)):
    img = Image.new("RGB", size, background)
    if background is None:  # a patterned root, as Xvfb -retro draws it
        img = Image.new("RGB", size, (0, 0, 0))
        ImageDraw.Draw(img).point([(x, y) for x in range(0, size[0], 2) for y in range(0, size[1], 4)],
                                  fill=(255, 255, 255))
    img.paste(inner, at)
    return img


def group_find_picture():
    half_drawn = picture((800, 600))
    ImageDraw.Draw(half_drawn).rectangle((0, 300, 799, 449), fill=(0, 0, 0))
    cases = {
        "the program's window": (picture((800, 600)), (screen.PICTURE, (0, 0, 800, 600))),
        "centred on a larger screen": (screen_with((1920, 1080), picture((800, 600)), (560, 240)),
                                       (screen.PICTURE, (560, 240, 800, 600))),
        "on a patterned root": (screen_with((1024, 768), picture((800, 600)), (112, 84), None),
                                (screen.PICTURE, (112, 84, 800, 600))),
        "scaled, with bars at the sides": (screen_with((1920, 1080), picture((1440, 1080), True), (240, 0)),
                                           (screen.PICTURE, (240, 0, 1440, 1080))),
        "being drawn": (half_drawn, (screen.FLICKER, (0, 0, 800, 600))),
        # Part of the picture, as a window's place on the screen shows it beside another window: not it.
        "a part of it": (picture((800, 600)).crop((0, 100, 700, 600)), None),
        "nothing": (Image.new("RGB", (800, 600), (40, 40, 40)), None),
    }
    for name, (img, want) in cases.items():
        got = xserver.find_picture(img)
        check(got == want, f"{name}: found {got}, want {want}")


def group_pictures():
    """A strip and a timeline read back as what they show, from their files."""
    samples = [screen.Sample.of(picture((800, 600)), t / 10, t / 10) for t in range(20)]
    drawn = picture((800, 600))
    ImageDraw.Draw(drawn).rectangle((0, 300, 799, 400), fill=(0, 0, 0))
    samples[10] = screen.Sample.of(drawn, 1.0, 1.0)
    passes = [screen.Pass(0x80000000, samples, start=0, end=2), screen.Pass(0x80000000, samples[:3], start=0, end=2)]
    path = os.path.join(os.environ.get("ARTIFACTS", "/tmp"), "observer-strip.png")
    screen.strip(passes).save(path)
    got = screen.strip_kinds(Image.open(path).convert("RGB"))
    check(got == [[s.kind for s in passes[0].middle(8)], [screen.PICTURE] * 3], f"strip reads back as {got}")
    crcs = [screen.Sample(n, n, kind, None) for n, kind in
            enumerate([screen.PICTURE, screen.FLICKER, screen.FLICKER, screen.OTHER, screen.PICTURE])]
    tl = [screen.Pass(1, crcs, screen.REFRESHES, start=0, end=5, refresh=10.0)]
    path = os.path.join(os.environ.get("ARTIFACTS", "/tmp"), "observer-timeline.png")
    screen.timeline(tl).save(path)
    got = screen.timeline_kinds(Image.open(path).convert("RGB"))
    check(got == [[s.kind for s in crcs]], f"timeline reads back as {got}")


GROUPS = {name[len("group_"):]: f for name, f in globals().items() if name.startswith("group_")}


def main(argv):
    if argv[1:] == ["--list"]:
        print(";".join(GROUPS))
        return 0
    if len(argv) != 2 or argv[1] not in GROUPS:
        print(f"usage: {argv[0]} --list | {'|'.join(GROUPS)}", file=sys.stderr)
        return 2
    try:
        GROUPS[argv[1]]()
    except AssertionError as e:
        print(f"FAIL {argv[1]}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
