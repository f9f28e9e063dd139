#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""Kept records replayed as a person sends them: each bad one, a small change to a good one or
a bomb, refused in one line naming the file and the field, status 2, under a memory limit a
good replay passes; hostile text shown escaped; a replay leaves nothing in the cache.

    records.py --list | GROUP
"""
import base64
import concurrent.futures
import json
import os
import resource
import struct
import subprocess
import sys
import tempfile
import zlib

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)
sys.path.insert(0, ROOT)
from harness.judge import checked, classifying, charts  # noqa: E402
import groups  # noqa: E402
import observer  # noqa: E402

check = groups.check
CONSOLE = os.path.join(TESTS, "data", "vkms-10hz-busy.json")
# A good replay takes about 100 MB of address space (Python, Pillow, the judging); a record's
# checks must hold within twice that, whatever the record.
LIMIT = 200 << 20
HANG = 60  # seconds: a guard against a replay that hangs, not a measure of speed
COMMANDS = {"run.sh": [os.path.join(ROOT, "scripts", "run.sh"), "--replay"],
            "harness.console": [sys.executable, "-m", "harness.console", "--replay"],
            "harness.x11": [sys.executable, "-m", "harness.x11", "--replay"]}


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


def replay(command, path, env):
    try:
        return subprocess.run(COMMANDS[command] + [path], cwd=ROOT, capture_output=True, text=True, errors="replace",
                              timeout=HANG, preexec_fn=limited, env=env, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(e.cmd, "hung", "", "")


def png(width, height, rows=None, said=None):
    """A PNG of width x height, RGB, its pixels rows (all black where None) compressed as they
    stream; said, where given, the size its header claims instead (a bomb kept small)."""
    def chunk(name, body):
        return struct.pack(">I", len(body)) + name + body + struct.pack(">I", zlib.crc32(name + body))
    if rows is None:
        squeeze, line, parts = zlib.compressobj(9), bytes(1 + 3 * width), []
        for _ in range(height):
            parts.append(squeeze.compress(line))
        pixels = b"".join(parts) + squeeze.flush()
    else:
        pixels = zlib.compress(rows, 9)
    return checked.PNG_SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", *(said or (width, height)), 8, 2, 0, 0, 0)) + \
        chunk(b"IDAT", pixels) + chunk(b"IEND", b"")


def b64(data):
    return base64.b64encode(data).decode("ascii")


def setting(path, value):
    """A change that sets the field at path (keys and indices) to value."""
    def change(record):
        *parents, last = path
        at = record
        for key in parents:
            at = at[key]
        at[last] = value
    return change


def thumbnail_at(record, value, n=0):
    """The n-th sample of pass 1 that keeps a thumbnail, given value; its index."""
    kept = [i for i, s in enumerate(record["passes"][0]["samples"]) if s[5] is not None]
    record["passes"][0]["samples"][kept[n]][5] = value
    return kept[n]


def good_x():
    record, _ = observer.x_run()
    return json.loads(json.dumps(record))


def bad_rows():
    """(name, kind of the good record changed, change (a function of the record, or bytes to
    write whole), the field the refusal names)."""
    rows = [
        ("screen 800 x 200000000", "console", setting(["screen", 1], 200_000_000), "screen[1]: 200000000 is out"),
        ("screen 0 x 0", "console", setting(["screen"], [0, 0]), "screen[0]: 0 is out"),
        ("screen of booleans", "console", setting(["screen"], [True, True]), "screen[0]: not an integer"),
        ("screen larger than vkms's", "console", setting(["screen"], [10000, 10000]), "screen: larger than vkms's"),
        ("screen of three sides", "console", setting(["screen"], [800, 600, 1]), "screen: 3 items"),
        ("a NaN time", "console", b'{"entries": [[NaN, 1, "0x00000000"]], "reference": "0x00000000", "lines": [], '
         b'"grants": [], "screen": [800, 600]}', "entries[0][0]: not a finite number"),
        ("an infinite time", "console", setting(["lines", 2, 0], float("inf")), "lines[2][0]: not a finite number"),
        ("time 1e400", "console", open(CONSOLE, "rb").read().replace(b"[18.379267585,", b"[1e400,", 1),
         "lines[1][0]: not a finite number"),
        ("a negative frame", "console", setting(["entries", 3, 1], -5), "entries[3][1]: -5 is out"),
        ("entries out of order", "console", lambda r: r["entries"].insert(5, r["entries"][9]),
         "entries[6]: out of order"),
        ("a frame read twice", "console", lambda r: r["entries"].insert(5, r["entries"][5]),
         "entries[6]: out of order"),
        ("a CRC of no hex", "console", setting(["entries", 7, 2], "0xzzzzzzzz"), "entries[7][2]: not a CRC"),
        ("a CRC as a number", "console", setting(["reference"], 4152891877), "reference: not a CRC"),
        ("an entry too short", "console", setting(["entries", 0], [1.0, 2]), "entries[0]: 2 items"),
        ("an entry nested", "console", setting(["entries", 0], [[[[1.0]]], 2, "0x00000000"]),
         "entries[0][0]: not a number"),
        ("lines an object", "console", setting(["lines"], {"a": 1}), "lines: not a list"),
        ("a line's text a list", "console", setting(["lines", 0, 1], ["x"]), "lines[0][1]: not a text"),
        ("a grant a number", "console", setting(["grants", 1], 3), "grants[1]: not a list"),
        ("a line of a megabyte", "console", setting(["lines", 0, 1], "x" * (1 << 20)), "lines[0][1]: a text of"),
        ("vkms a string", "console", setting(["vkms"], "yes"), "vkms: not true or false"),
        ("status a float", "console", setting(["status"], 0.5), "status: not an integer"),
        ("a processor reading's step", "console",
         setting(["processor"], [{"step": "start", "at": 1, "workers": 0, "observer": 0, "program": 0, "busy": 0,
                                  "idle": 0}]), "processor[0]'s step: not one of grant, rate"),
        ("a processor reading without its moment", "console",
         setting(["processor"], [{"step": "grant", "workers": 0, "observer": 0, "program": 0, "busy": 0, "idle": 0}]),
         "processor[0]'s at: missing"),
        ("a composition ending first", "console", setting(["compositions"], [[2.0, 1.0]]),
         "compositions[0]: ends before it starts"),
        ("asked with a string width", "console", setting(["asked"], ["video=x", "800", 600, 10]),
         "asked[1]: not an integer"),
        ("kind a list", "console", setting(["kind"], ["console"]), "kind: not a short text"),
        ("no entries", "console", lambda r: r.pop("entries"), "it has no entries"),
        ("no JSON", "console", b"{\"entries\": [", "not a record"),
        ("a list, not an object", "console", b"[1, 2]", "not a JSON object"),
        ("nested a hundred thousand deep", "console", b"{\"lines\": " + b"[" * 100_000 + b"]" * 100_000 + b"}",
         "nested too deep"),
        ("an integer of 5000 digits", "console", b"{\"status\": " + b"9" * 5000 + b"}", "not a record"),
        ("200001 entries", "console",
         lambda r: r.update(entries=[[1.0, n, "0x00000000"] for n in range(checked.MAX_ENTRIES + 1)]),
         "entries: 200001 items, more than 200000"),
        ("a sample's time NaN", "x11", setting(["passes", 1, "samples", 14, 0], float("nan")),
         "pass 2's samples[14][0]: not a finite number"),
        ("a sample of no kind", "x11", setting(["passes", 0, "samples", 3, 2], "torn"),
         "pass 1's samples[3][2]: not one of"),
        ("a sample done before asked", "x11", setting(["passes", 0, "samples", 3, 1], 1.0),
         "pass 1's samples[3][1]: before"),
        ("samples out of order", "x11", lambda r: r["passes"][0]["samples"].insert(4, r["passes"][0]["samples"][9]),
         "pass 1's samples[5]: out of order"),
        ("a pass ending before its start", "x11", setting(["passes", 0, "end"], 1.0), "pass 1's end: before"),
        ("a box off any screen", "x11", setting(["passes", 0, "samples", 0, 4], [0, 0, 99999, 600]),
         "pass 1's samples[0][4][2]"),
        ("granted a string", "x11", setting(["passes", 0, "granted"], "0x80000000"), "pass 1's granted: not an"),
        ("a version of two", "x11", setting(["passes", 0, "version"], [1, 2]), "pass 1's version: 2 items"),
        ("fps infinite", "x11", setting(["passes", 1, "fps"], float("inf")), "pass 2's fps: not a finite number"),
        ("samples an object", "x11", setting(["passes", 0, "samples"], {}), "pass 1's samples: not a list"),
        ("a pass a list", "x11", setting(["passes", 0], []), "pass 1's"),
        ("passes a number", "x11", setting(["passes"], 3), "passes: not a list"),
        ("a thousand passes", "x11", lambda r: r.update(passes=r["passes"] * 500), "passes: not a list of at most"),
        ("the desktop's words a number", "x11", setting(["desktop"], 1), "desktop: not a text"),
        ("X lines out of order", "x11", lambda r: r["lines"].insert(3, [1e6, "late"]), "lines[4]: out of order"),
        ("version true", "x11", setting(["version"], True), "an X record of version True"),
        ("more thumbnails than the strip", "x11",
         lambda r: [s.__setitem__(5, r["passes"][0]["samples"][0][5] or next(
             t[5] for t in r["passes"][0]["samples"] if t[5])) for s in r["passes"][0]["samples"]],
         "pass 1's samples: 40 thumbnails"),
        ("a thumbnail of 12000 x 12000", "x11", lambda r: thumbnail_at(r, b64(png(12000, 10, said=(12000, 12000)))),
         "a picture of 12000 x 12000"),
        ("a thumbnail whose pixels are a bomb", "x11",
         lambda r: thumbnail_at(r, b64(png(160, 120, bytes(1 << 26)))), "decompress to more"),
        ("a thumbnail of no base64", "x11", lambda r: thumbnail_at(r, "!!!!"), "not base64"),
        ("a thumbnail cut short", "x11", lambda r: thumbnail_at(r, b64(png(160, 120)[:40])), "cut short"),
        ("a thumbnail with a text chunk", "x11",
         lambda r: thumbnail_at(r, b64(png(160, 120)[:-12] + struct.pack(">I", 3) + b"zTXt" + b"abc"
                                       + struct.pack(">I", zlib.crc32(b"zTXtabc")) + png(1, 1)[-12:])),
         "a chunk 'zTXt'"),
        ("a thumbnail of a bad filter", "x11", lambda r: thumbnail_at(r, b64(png(160, 120, b"\x09" * (120 * 481)))),
         "no filter"),
    ]
    # Every field of each kind, given what no field of it holds (a list where it wants a text,
    # an object elsewhere): refused, and named.
    for name in ["reference", "settled", "lines", "grants", "entries", "screen", "asked", "console", "display",
                 "arch", "where", "processor", "composer", "compositions", "compositions_since", "unavailable"]:
        rows.append((f"{name} of the wrong type", "console", setting([name], {"x": 1}), f"{name}: not a"))
    for name in ["status", "display", "arch", "elsewhere", "desktop", "libdecor", "lines", "grants"]:
        rows.append((f"X {name} of the wrong type", "x11", setting([name], {"x": 1}), f"{name}: not a"))
    for name in ["driver", "fps", "start", "end", "switch", "failed", "why", "place", "screen"]:
        rows.append((f"pass's {name} of the wrong type", "x11", setting(["passes", 0, name], [[1]]),
                     f"pass 1's {name}"))
    return rows


def write(path, kind, change):
    if isinstance(change, bytes):
        with open(path, "wb") as f:
            f.write(change)
        return
    record = good_x() if kind == "x11" else json.load(open(CONSOLE))
    change(record)
    with open(path, "w") as f:
        json.dump(record, f)


def refused(done, path, field, command):
    """Whether the replay refused the record as it should: status 2, nothing on standard
    output, one line on standard error naming the file and the field, nothing raw in it."""
    said = done.stderr
    head = f"replaying {checked.shown(path)}: " if command != "run.sh" or "cannot read" not in said else \
        "scripts/run.sh --replay: cannot read the record "
    return (done.returncode == 2 and done.stdout == "" and said.count("\n") == 1 and said.endswith("\n")
            and said.startswith(head) and field in said and "\x1b" not in said)


def in_pool(jobs):
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        return list(pool.map(lambda job: job(), jobs))


def environment(tmp):
    return {**os.environ, "XDG_CACHE_HOME": os.path.join(tmp, "cache")}


def group_bad():
    """Each bad record, through run.sh and harness.console (an X one through harness.x11 too):
    one line naming the field, status 2, within the memory limit."""
    with tempfile.TemporaryDirectory() as tmp:
        env, jobs = environment(tmp), []
        for n, (name, kind, change, field) in enumerate(bad_rows()):
            path = os.path.join(tmp, f"bad{n}.json")
            write(path, kind, change)
            for command in ["run.sh", "harness.console"] + (["harness.x11"] if kind == "x11" else []):
                jobs.append(lambda name=name, path=path, field=field, command=command:
                            (name, command, field, path, replay(command, path, env)))
        for name, command, field, path, done in in_pool(jobs):
            check(refused(done, path, field, command),
                  f"{name}, {command}: status {done.returncode}, {done.stdout[-300:]!r} {done.stderr[-600:]!r}, "
                  f"want one line naming {field!r}")
        check(not os.path.exists(os.path.join(tmp, "cache", "flicker_test", "vkms")), "a bad record's fronts cached")


def group_files():
    """What is no record's file: a link to /dev/zero, a FIFO with no writer, a directory, and a
    file larger than a record (ten million entries, as sparse as it is long); refused before
    anything is read."""
    with tempfile.TemporaryDirectory() as tmp:
        env = environment(tmp)
        zero, fifo, directory, large = (os.path.join(tmp, name) for name in ("zero.json", "fifo.json", "dir.json",
                                                                            "large.json"))
        os.symlink("/dev/zero", zero)
        os.mkfifo(fifo)
        os.mkdir(directory)
        with open(large, "wb") as f:
            f.write(b'{"entries": [')
            f.seek(10_000_000 * 26)
            f.write(b"]}")
        # A good record padded to one byte over the bound, read through: the size is that of what is read.
        over = os.path.join(tmp, "over.json")
        with open(CONSOLE, "rb") as f:
            good = f.read()
        with open(over, "wb") as f:
            f.write(good[:-1] + b" " * (checked.MAX_BYTES - len(good) + 1) + b"}")
        rows = [(zero, "not a regular file"), (fifo, "not a regular file"), (directory, "not a regular file"),
                (large, f"more than a record's {checked.MAX_BYTES}"), (over, f"more than a record's {checked.MAX_BYTES}")]
        jobs = [lambda path=path, field=field, command=command: (path, field, command, replay(command, path, env))
                for path, field in rows for command in ("harness.console", "harness.x11", "run.sh")]
        for path, field, command, done in in_pool(jobs):
            if command == "run.sh" and field == "not a regular file":
                field = "cannot read the record"  # run.sh's own check, before anything is installed or built
            check(refused(done, path, field, command), f"{os.path.basename(path)}, {command}: "
                  f"status {done.returncode}, {done.stderr[-400:]!r}, want {field!r}")
        # Read where it is read from: the bound holds for the bytes, whatever the size stat gave.
        try:
            checked.read(over, checked.MAX_BYTES)
            check(False, "a file over the bound read")
        except checked.Bad as e:
            check("more than a record's" in str(e), str(e))


def group_shown():
    """A record's text that reaches the terminal or the picture: control characters escaped,
    the rest as it was; the good records replay under the memory limit and cache nothing."""
    with tempfile.TemporaryDirectory() as tmp:
        env = environment(tmp)
        console = json.load(open(CONSOLE))
        console.update(unavailable="no CRCs \x1b[31mred\x1b[0m\x07 \x9b2J", status=0)
        x = good_x()
        x.update(desktop="On this desktop \x1b]0;title\x07.", elsewhere="", libdecor="")
        x["passes"][0]["place"] = "on screen \x1b[2J0"
        x["passes"][0]["driver"] = "x11\r"
        for layer in x["passes"][0].get("layers") or []:  # the pass line names the lowest layer's driver
            layer[2] = "x11\r"
        # As the console observer keeps a run it could not watch: its lines without refresh counts.
        unwatched = {"unavailable": "no CRCs", "status": 0, "lines": [[1.0, "3..."], [2.0, "2..."]]}
        rows = [("unwatched", unwatched, ["No report of what the screen showed: no CRCs."]),
                ("console", console, ["No report of what the screen showed: no CRCs \\x1b[31mred\\x1b[0m\\x07 "
                                      "\\x9b2J."]),
                ("x11", x, ["On this desktop \\x1b]0;title\\x07.", "on screen \\x1b[2J0", "SDL driver x11\\x0d"])]
        for kind, record, want in rows:
            path = os.path.join(tmp, f"{kind}.json")
            with open(path, "w") as f:
                json.dump(record, f)
            for command in ("run.sh", "harness.console"):
                done = replay(command, path, env)
                raw = [c for c in done.stdout + done.stderr if c not in "\n\t" and (ord(c) < 32 or 0x7f <= ord(c) < 0xa0)]
                check(done.returncode == 0 and not raw and all(w in done.stdout for w in want),
                      f"{kind}, {command}: status {done.returncode}, raw {raw}, {done.stdout!r} {done.stderr!r}")
        # The good records: the same under the limit, and the fill fronts computed, not cached.
        for name in ("vkms-10hz-busy", "vkms-1024x768-software"):
            done = replay("harness.console", os.path.join(TESTS, "data", f"{name}.json"), env)
            check(done.returncode == 0 and done.stderr == "" and "showed a frame being drawn" in done.stdout,
                  f"{name} under {LIMIT >> 20} MB: status {done.returncode}, {done.stderr[-300:]!r}")
        cached = os.path.join(tmp, "cache", "flicker_test", "vkms")
        check(not os.path.exists(cached) or not os.listdir(cached), f"a replay cached {cached}")
        # Every kind a sample can be is one the check lets through.
        check(set(checked.KINDS) == {classifying.PICTURE, classifying.FLICKER, classifying.OTHER, classifying.PARTLY}
              and checked.THUMBNAIL == classifying.THUMBNAIL and checked.THUMBNAILS == charts.STRIP_FRAMES,
              f"the check's kinds and sizes {checked.KINDS} {checked.THUMBNAIL} are not classifying's")


if __name__ == "__main__":
    sys.exit(groups.main(groups.of(globals()), sys.argv))
