#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""The observers' judgement on synthetic observations, one group of cases per call:
CRC streams grouped into compositions and settled, passes counted and reported, the
picture found on a screen, and the words where SDL drew elsewhere or nothing could be seen.

    observer.py --list | GROUP
"""
import contextlib
import io
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from PIL import Image, ImageDraw

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, REPO)
from harness.common import cache, host  # noqa: E402
from harness.guest import composer, consolerecord, crccapture, drm, fillfronts, observing, processor  # noqa: E402
from harness.judge import charts, checked, classifying, composing, console, elsewhere, files, image, report, shimline, tally, vmreport  # noqa: E402
from harness.judge import compositor as shown_by  # noqa: E402
from harness.judge import entries as crc_entries  # noqa: E402
from harness.judge.fronts import blank as blank_crc, fill_fronts  # noqa: E402
from harness.machine import vmrun  # noqa: E402
from harness.xcapture import compositor, locate, sampling, watching, xlib, xrecord  # noqa: E402
import groups  # noqa: E402
import readback  # noqa: E402

WHOLE, OTHER_CRC = "0xf77819e5", "0x12345678"


def said_lines(rec):
    return rec.report_lines(rec.passes())


def said_data(rec, status):
    return rec.data(rec.passes(), status)


check = groups.check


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
        # The reader pre-empted for a few ms in the middle of a burst, as on an emulated
        # processor: still one composition.
        "split burst": (stream(60, [(0, 3, WHOLE)] + [(n, n, WHOLE) for n in range(4, 40)], delay=0.002,
                               gaps=[0, 0.006, 0.004]), 37),
        # A slow display, every refresh composed and read late: each its own.
        "10 Hz": (stream(10, one, delay=0.075), 40),
        "240 Hz": (stream(240, one, delay=0.001), 40),
        # A reader a little late on a slow display: refreshes read 20 ms apart are still their own.
        "10 Hz, read 20 ms apart": ([(1.0 + 0.02 * n, 10 + n, WHOLE) for n in range(3)], 3),
    }
    for name, (entries, want) in cases.items():
        got = crc_entries.compositions(entries, 1 / int(name.split()[0]) if name[0].isdigit() else 1 / 60)
        check(len(got) == want, f"{name}: {len(got)} compositions, want {want}")
        check(all(len({e[2] for e in g}) == 1 for g in got), f"{name}: a composition of several CRCs")


def traced(*runs, flags=" d..1."):
    """trace_pipe's lines for runs of (work item, start, end, function); None leaves that edge out
    (the trace cut it off)."""
    lines = []
    for work, start, end, function in runs:
        for edge, at in (("start", start), ("end", end)):
            if at is not None:
                lines.append(f"     kworker/u2:1-45      [000]{flags} {at:12.6f}: workqueue_execute_{edge}: "
                             f"work struct 00000000{work}: function {function}")
    return sorted(lines, key=lambda line: float(line.split(": ")[0].split()[-1]))


def group_composer_trace():
    """The composer's runs read off the kernel's trace, and the trace left as it was found."""
    vkms, other = composer.WORKER, "flush_to_ldisc"
    cases = {
        # name: (trace_pipe's lines, the runs, or the ValueError's words)
        "runs amid other work": (traced(("aa", 1.0, 1.05, vkms), ("bb", 1.01, 1.02, other), ("aa", 1.1, 1.16, vkms)),
                                 [[1.0, 1.05], [1.1, 1.16]]),
        # A new mode's state has its own work item: runs pair by item, not by order alone.
        "two work items": (traced(("aa", 2.0, 2.05, vkms), ("cc", 2.04, 2.09, vkms)), [[2.0, 2.05], [2.04, 2.09]]),
        # The trace started inside one run and stopped inside another.
        "cut at both ends": (traced(("aa", None, 3.01, vkms), ("aa", 3.1, 3.15, vkms), ("aa", 3.2, None, vkms)),
                             [[3.1, 3.15]]),
        "no flags column": (traced(("aa", 4.0, 4.05, vkms), flags=""), [[4.0, 4.05]]),
        "lost events": (traced(("aa", 5.0, 5.05, vkms)) + ["CPU:0 [LOST 7 EVENTS]"], "the trace lost 7 events"),
    }
    for name, (lines, want) in cases.items():
        try:
            got = composer.parse(lines)
        except ValueError as e:
            got = str(e)
        check(got == want, f"{name}: {got}, want {want}")

    # The composer switched out midway: preempted where it stays runnable, not where it sleeps.
    def switched(at, state, pid=45, to="flicker_test"):
        return (f"     kworker/u2:1-{pid}      [000] d..2. {at:12.6f}: sched_switch: prev_comm=kworker/u2:1 "
                f"prev_pid={pid} prev_prio=120 prev_state={state} ==> next_comm={to} next_pid=99 next_prio=120")
    run = traced(("aa", 7.0, 7.1, vkms))
    switches = {
        # name: (the switch lines, the preemptions found)
        "preempted at the tick": ([switched(7.05, "R+")], [[7.05, "flicker_test"]]),
        "preempted, full": ([switched(7.02, "R", to="python3")], [[7.02, "python3"]]),
        "sleeping on a lock": ([switched(7.05, "D")], []),
        "after the run": ([switched(7.2, "R+")], []),
        "another worker": ([switched(7.05, "R+", pid=46)], []),
    }
    for name, (lines, want) in switches.items():
        runs, got = composer.parse_all(sorted(run + lines, key=lambda line: float(line.split(": ")[0].split()[-1])))
        check(runs == [[7.0, 7.1]] and got == want, f"{name}: {runs}, {got}, want {want}")

    # A tracefs as files: the clock and the events put back at stop, the runs read.
    with tempfile.TemporaryDirectory() as root:
        for event in composer.EVENTS:
            os.makedirs(os.path.join(root, "events", event))
            for name in ("enable", "filter"):
                open(os.path.join(root, "events", event, name), "w").write("0")
        open(os.path.join(root, "trace_clock"), "w").write("[local] global counter uptime perf mono boot")
        open(os.path.join(root, "tracing_on"), "w").write("1")
        open(os.path.join(root, "trace_pipe"), "w").write("\n".join(traced(("aa", 6.0, 6.04, vkms))) + "\n")
        trace = composer.start(root)
        check(isinstance(trace, composer.Trace), f"no trace of a whole tracefs: {trace}")
        check(open(os.path.join(root, "trace_clock")).read() == "mono", "the trace is not on the mono clock")
        check(trace.stop() == [[6.0, 6.04]], "the run in trace_pipe not read")
        left = {name: open(os.path.join(root, "events", event, name)).read()
                for event in composer.EVENTS for name in ("enable", "filter")}
        check(open(os.path.join(root, "trace_clock")).read() == "local" and set(left.values()) == {"0"},
              f"the trace not put back: clock {open(os.path.join(root, 'trace_clock')).read()}, events {left}")
        # Booted with the events on: followed from an emptied buffer, and never turned off.
        for event in composer.EVENTS + (composer.SWITCH,):
            os.makedirs(os.path.join(root, "events", event), exist_ok=True)
            open(os.path.join(root, "events", event, "enable"), "w").write("1\n")
            open(os.path.join(root, "events", event, "filter"), "w").write("none\n")
        open(os.path.join(root, "trace"), "w").write("what the boot traced\n")
        open(os.path.join(root, "trace_clock"), "w").write("[local] global counter uptime perf mono boot")
        trace = composer.start(root)
        check(isinstance(trace, composer.Trace) and trace.booted and trace.instance is None,
              f"the booted events not followed where they are: {trace}")
        check(open(os.path.join(root, "trace")).read() == "", "the boot's trace not emptied")
        check(trace.stop() == [[6.0, 6.04]] and trace.preempted == [], "the run in trace_pipe not read")
        left = {event: open(os.path.join(root, "events", event, "enable")).read()
                for event in composer.EVENTS + (composer.SWITCH,)}
        check(set(left.values()) == {"1\n"}, f"the booted events turned off: {left}")
        check("instances" not in os.listdir(root) and
              open(os.path.join(root, "trace_clock")).read() == "local", "the trace not put back")
        # A kernel without the workqueue's events: why, as the record's sentence.
        shutil.rmtree(os.path.join(root, "events", composer.EVENTS[1]))
        why = composer.start(root)
        check(isinstance(why, str) and "workqueue_execute_end" in why, f"no reason: {why!r}")


def group_compositions_counted():
    """The traced compositions counted in a pass's window of seconds or of refreshes, with the
    CRC entries each reported."""
    comps = [[0.95, 1.0], [1.05, 1.1], [1.2, 1.26], [1.3, 1.33]]
    # A reader on another processor may read an entry before the run's end; one read before the
    # first traced run is none of them.
    entries = [[0.9, 9, "0x1"], [1.0004, 10, "0x1"], [1.0995, 11, "0x1"], [1.1, 12, "0x1"],
               [1.2605, 13, "0x2"], [1.3303, 14, "0x3"]]
    cases = {
        # name: (what, the want)
        "window of seconds": (composing.in_window(comps, 1.0, 1.26), [[1.05, 1.1], [1.2, 1.26]]),
        "entries reported": ([[frame for _, frame, _ in group] for group in composing.entries_of(comps, entries)],
                             [[10], [11, 12], [13], [14]]),
        # The pass's last refresh composed after its window of seconds has closed.
        "window of refreshes": (composing.of_frames(comps, entries, 10, 13), [[1.05, 1.1], [1.2, 1.26]]),
        "summary": (composing.summary(comps), {"count": 4, "median": 0.05, "longest": 0.06}),
        "summary of none": (composing.summary([]), {"count": 0, "median": None, "longest": None}),
    }
    for name, (got, want) in cases.items():
        if isinstance(want, dict) and want["median"] is not None:
            got = {k: round(v, 9) for k, v in got.items()}
        check(got == want, f"{name}: {got}, want {want}")


DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def group_recorded():
    """A run on vkms at 10 Hz whose pass 2 was read ever later under load: every refresh is
    still its own composition, whole."""
    first, second = consolerecord.Record.load(os.path.join(DATA, "vkms-10hz-record.json")).passes()
    check((second.count(classifying.PICTURE), len(second.samples), second.composed, second.refreshes) == (51, 51, 51, 51),
          f"pass 2: {report.pass_line(2, second)}")
    # Its first refresh already shows a fill front, no blank screen: nothing of it is the mode change.
    check((first.count(classifying.FLICKER), len(first.samples), first.skipped) == (35, 50, (0, 0)),
          f"pass 1: {first.summary()}")


def added_up(line):
    """From a console pass line: (refreshes counted, left out as the mode change, without an
    entry, refreshes in the pass), or an AssertionError where the line lacks them."""
    counted = re.search(r"(?:(\d+) of (\d+)|no) refreshes", line)
    total = re.search(r"The display refreshed (\d+) times", line)
    groups.require(counted and total, f"no counts in {line!r}")
    ends = re.search(r"The (first(?: (\d+))?)?(?: and the )?(last(?: (\d+))?)? refresh(?:es)?, the mode change", line)
    skipped = sum(int(n or 1) for word, n in (ends.groups()[:2], ends.groups()[2:]) if word) if ends else 0
    missing = re.search(r"(\d+) refresh(?:es)? gave no CRC entry", line)
    return int(counted[2] or 0), skipped, int(missing[1]) if missing else 0, int(total[1])


def group_records():
    """Runs recorded on vkms, where the report once said less than the data hold: each pass 2
    line counts what the entries show, adds up, and sets the program's rate beside the refresh."""
    cases = {
        # name: (every entry of pass 2 the whole picture, what its line must say)
        "vkms-10hz-busy": (True, ["0 of 51 refreshes", "vkms composed every one"]),
        "vkms-60hz": (True, ["10.8 frames/s on a 60.3 Hz display: each flip waited about 6 refreshes",
                             "vkms composed about"]),
        "vkms-1024x768-software": (False, ["0 of 48 refreshes showed a frame being drawn", "48 something else",
                                            "The last 3 refreshes, the mode change"]),
        "vkms-refused-1920x1080": (False, ["something else"]),
    }
    for name, (whole, says) in cases.items():
        record = consolerecord.Record.load(os.path.join(DATA, f"{name}.json"))
        passes = record.passes()
        lines = report.lines(passes)
        check(len(lines) == 2, f"{name}: {lines}")
        for n, (p, line) in enumerate(zip(passes, lines), 1):
            start, end = p.start - 1, p.end
            entries = [e for e in record["entries"] if start < e[1] <= end]
            check(entries and "no refreshes" not in line and "no composed refreshes" not in line,
                  f"{name} pass {n}: {len(entries)} entries, yet {line!r}")
            counted, skipped, missing, total = added_up(line)
            check(counted + skipped + missing == total == end - start,
                  f"{name} pass {n}: {counted} + {skipped} + {missing} refreshes of {end - start}: {line!r}")
        p, line = passes[1], lines[1]
        # Reads: entries read apart from the one before. The mode change aside, the line counts
        # their refreshes, at least nine in ten of them.
        entries = [e for e in record["entries"] if p.start <= e[1] <= p.end]
        counted_frames = {s.asked for s in p.samples}
        reads = [e for i, e in enumerate(entries) if i == 0 or e[0] - entries[i - 1][0] > 0.02]
        inside = [e for e in reads if p.start + p.skipped[0] <= e[1] <= p.end - p.skipped[1]]
        check(sum(e[1] in counted_frames for e in inside) >= 0.9 * len(inside),
              f"{name}: {len(inside)} of {len(reads)} reads counted: {line!r}")
        if whole:
            check(all(e[2] == record["reference"] for e in entries[p.skipped[0]:]) and "0 of " in line,
                  f"{name}: every entry whole, yet {line!r}")
        for words in says:
            check(words in line, f"{name}: {words!r} not in {line!r}")
    # The mode the kernel was asked for: said where it was refused, nothing where it was given;
    # the mode the console came up in, where the record has it, whatever the run set later.
    for name, cmdline, came_up, want in [
            ("vkms-refused-1920x1080", "console=ttyS0 video=Virtual-1:1920x1080@10 quiet", None,
             "The console runs at 1024x768, 60.0 Hz: the kernel refused the mode it was asked for "
             "(video=Virtual-1:1920x1080@10)."),
            ("vkms-10hz-busy", "video=Virtual-1:800x600@10", None, ""),
            ("vkms-10hz-busy", "console=ttyS0", None, ""),
            ("vkms-60hz", "video=Virtual-1:800x600@10", [800, 600, 10], ""),
            ("vkms-60hz", "video=Virtual-1:800x600@10", [800, 600, 10.3], ""),  # the refresh as measured
            ("vkms-60hz", "video=Virtual-1:800x600@10", [800, 600, 60.0],
             "The console runs at 800x600, 60.0 Hz: the kernel refused the mode it was asked for "
             "(video=Virtual-1:800x600@10)."),
            ("vkms-10hz-busy", "video=Virtual-1:800x600@10", [1024, 768, 60],
             "The console runs at 1024x768, 60.0 Hz: the kernel refused the mode it was asked for "
             "(video=Virtual-1:800x600@10).")]:
        with tempfile.NamedTemporaryFile("w") as f:
            f.write(cmdline + "\n")
            f.flush()
            record = consolerecord.Record.load(os.path.join(DATA, f"{name}.json"))
            record["asked"] = drm.asked_mode(f.name)
            record["console"] = came_up
        check(record.mode() == want, f"{name} booted with {cmdline!r} in {came_up}: {record.mode()!r}")
    # The mode as DRM prints the CRTC's state.
    with tempfile.TemporaryDirectory() as dri:
        os.makedirs(os.path.join(dri, "0", "crtc-0", "crc"))
        with open(os.path.join(dri, "0", "state"), "w") as f:
            f.write("plane[31]: plane-0\n\tcrtc=crtc-0\ncrtc[34]: crtc-0\n\tenable=1\n\tactive=1\n"
                    '\tmode: "800x600": 10 5200 800 840 968 1056 600 601 605 628 0x48 0x5\n')
        mode = drm.crtc_mode(os.path.join(dri, "0", "crtc-0", "crc"))
        check(mode == [800, 600, 10], f"the CRTC's mode read as {mode}")
    # The CRTC whose CRCs are read: the first active one that offers them (or one whose state
    # DRM does not show), never one switched off.
    off, on = "\tenable=0\n\tactive=0\n", "\tenable=1\n\tactive=1\n"
    trees = [  # name, {card: {CRTC: its state's lines, or None where the state leaves it out}}, the one found
        ("the active one after one switched off", {"0": {"crtc-0": off, "crtc-1": on}}, "0/crtc-1"),
        ("on the second card", {"0": {"crtc-0": off}, "1": {"crtc-0": on}}, "1/crtc-0"),
        ("no state for it", {"0": {"crtc-0": None}}, "0/crtc-0"),
        ("none active", {"0": {"crtc-0": off, "crtc-1": off}}, None),
    ]
    for name, cards, want in trees:
        with tempfile.TemporaryDirectory() as dri:
            for card, crtcs in cards.items():
                os.makedirs(os.path.join(dri, card))
                state = "".join(f"crtc[{30 + n}]: {crtc}\n{lines}" for n, (crtc, lines) in enumerate(crtcs.items())
                                if lines is not None)
                if state:
                    open(os.path.join(dri, card, "state"), "w").write(state)
                for crtc in crtcs:
                    os.makedirs(os.path.join(dri, card, crtc, "crc"))
                    open(os.path.join(dri, card, crtc, "crc", "control"), "w").close()
            real, drm.DRI = drm.DRI, dri
            try:
                got = os.path.relpath(os.path.dirname(drm.crtc_crc()), dri)
            except drm.Unavailable as e:
                got = None
                check("no active display pipe" in str(e), f"{name}: said {e}")
            finally:
                drm.DRI = real
            check(got == want, f"{name}: the CRCs of {got}, want {want}")
    with tempfile.TemporaryDirectory() as dri:
        # A device that is missing, or is no framebuffer: the reason, not a traceback.
        os.makedirs(os.path.join(dri, "999", "crtc-0", "crc"))
        with open(os.path.join(dri, "fb"), "wb") as f:
            f.write(bytes(160))
        for name, make, want in [
                ("no card", lambda: drm.Refreshes(os.path.join(dri, "999", "crtc-0", "crc")), "/dev/dri/card999"),
                ("no framebuffer", lambda: drm.Framebuffer(os.path.join(dri, "missing")), "No such file"),
                ("not a framebuffer", lambda: drm.Framebuffer(os.path.join(dri, "fb")), "gives no screen geometry")]:
            try:
                make()
                got = None
            except drm.Unavailable as e:
                got = str(e)
            check(got is not None and want in got and "\n" not in got, f"{name}: {got!r}")


def group_kept():
    """A kept record made into its report and timeline again; a damaged cache of fill fronts
    computed again, and said."""
    kept = os.path.join(DATA, "vkms-60hz.json")
    with tempfile.TemporaryDirectory() as tmp:
        timeline = os.path.join(tmp, "timeline.png")
        replay = [sys.executable, "-m", "harness.console", "--replay"]
        done = subprocess.run(replay + [kept, "--timeline", timeline], cwd=ROOT, capture_output=True, text=True,
                              timeout=60)
        want = report.lines(consolerecord.Record.load(kept).passes()) + [f"{charts.TIMELINE_LINE}: {timeline}"]
        check(done.returncode == 0 and done.stdout.splitlines() == want, f"replayed: {done.stdout!r} {done.stderr!r}")
        kinds = [set(k) for k in readback.timeline_kinds(Image.open(timeline).convert("RGB"))]
        check(kinds == [{classifying.PICTURE, classifying.FLICKER}, {classifying.PICTURE}], f"the timeline shows {kinds}")
        broken = os.path.join(tmp, "broken.json")
        with open(broken, "w") as f:
            json.dump({"entries": []}, f)
        done = subprocess.run(replay + [broken], cwd=ROOT, capture_output=True, text=True, timeout=60)
        check(done.returncode == 2 and done.stdout == "" and done.stderr.count("\n") == 1
              and done.stderr.startswith(f"replaying {broken}: "), f"a record without its fields: {done!r}")

        os.environ["XDG_CACHE_HOME"] = tmp
        size, fronts = (shimline.WIDTH, shimline.HEIGHT), fill_fronts()
        path = fillfronts.fronts_file(size)
        check(fillfronts.load(path, size) == fronts, "the cache does not hold the fill fronts")
        with open(path, "rb") as f:
            good = f.read()
        other = os.path.join(tmp, "other")
        fillfronts.save(fill_fronts((1024, 768)), other, size)  # another screen's, claiming this one
        damaged = {
            "truncated": good[:len(good) // 2],
            "another screen's header": fillfronts.FRONTS_HEADER.pack(fillfronts.FRONTS_MAGIC, fillfronts.FRONTS_VERSION, 1024, 768,
                                                               (len(good) - fillfronts.FRONTS_HEADER.size) // 4)
                                       + good[fillfronts.FRONTS_HEADER.size:],
            "no header": good[fillfronts.FRONTS_HEADER.size:],
            "another screen's fronts": open(other, "rb").read(),
        }
        for name, data in damaged.items():
            with open(path, "wb") as f:
                f.write(data)
            said = io.StringIO()
            with contextlib.redirect_stderr(said):
                got = fillfronts.fronts(size, fronts.whole)
            check(got == fronts, f"{name}: the damaged cache was used")
            check(said.getvalue().count("\n") == 1 and path in said.getvalue()
                  and "computing them again" in said.getvalue(), f"{name}: said {said.getvalue()!r}")
            check(fillfronts.load(path, size) == fronts, f"{name}: the cache was not rebuilt")


def group_pass_window():
    """What of a pass's samples is counted: those inside its window, less the mode change at
    either end (until the first whole picture in its first moments; after the last, what is no
    frame of the program, or a frame being drawn that froze in its last moments)."""
    P, F, O = classifying.PICTURE, classifying.FLICKER, classifying.OTHER

    def refreshes(kinds):  # one a refresh from 1; a frame being drawn keeps one CRC ("D"), the rest their own
        return [tally.Sample(n, n, kind, None, crc or f"0x{n:x}") for n, (kind, crc) in enumerate(kinds, 1)]
    whole = [(P, None)] * 14
    cases = [  # name, samples, (start, end, switch, ending, unit), (left out at the start and the end, kept)
        ("a frame being drawn froze in the last moments", refreshes(whole + [(F, None)] * 3 + [(F, "D")] * 3),
         (1, 20, 2, 3, tally.REFRESHES), ((0, 3), 17)),
        ("frozen since before the last moments: counted", refreshes(whole + [(F, None)] + [(F, "D")] * 5),
         (1, 20, 2, 3, tally.REFRESHES), ((0, 0), 20)),
        ("one frame being drawn last: counted", refreshes(whole + [(P, None)] * 5 + [(F, "D")]),
         (1, 20, 2, 3, tally.REFRESHES), ((0, 0), 20)),
        ("the next mode at the end", refreshes(whole + [(P, None)] * 4 + [(O, None)] * 2),
         (1, 20, 2, 3, tally.REFRESHES), ((0, 2), 18)),
        ("the mode change at the start", refreshes([(O, None)] * 2 + [(O, None)] + whole),
         (1, 17, 2, 2, tally.REFRESHES), ((2, 0), 15)),
        # Samples from outside, in seconds: one taken before the start or finished after the end
        # is not the pass's; the mode change's moments are the X observer's own.
        ("the X window's ends", [tally.Sample(9.9, 10.0, P, None, "0x1")]
         + [tally.Sample(10 + t / 8, 10 + t / 8 + 0.01, P, None, f"0x{t:x}") for t in range(39)]
         + [tally.Sample(14.95, 15.05, P, None, "0x2")], (10, 15, 0, None, tally.SAMPLES), ((0, 0), 39)),
        ("the X mode change, then a frame being drawn",
         [tally.Sample(10 + t / 8, 10 + t / 8 + 0.01, O if t < 2 else F if t == 2 else P, None, f"0x{t:x}")
          for t in range(39)], (10, 15, tally.SWITCH, None, tally.SAMPLES), ((2, 0), 37)),
    ]
    for name, samples, (start, end, switch, ending, unit), (skipped, kept) in cases:
        p = tally.Pass.of(0x80000001, samples, start, end, switch, ending, unit=unit)
        check((p.skipped, len(p.samples)) == (skipped, kept),
              f"{name}: left out {p.skipped} and kept {len(p.samples)}, want {skipped} and {kept}")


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
        first = next((n for n in range(len(entries)) if crc_entries.settled(entries[:n + 1], -1)), None)
        check(first == by, f"{name}: settled at frame {first}, want {by}")
        if by is not None:
            check(crc_entries.settled(entries, -1) == WHOLE, f"{name}: settled on the wrong CRC")
    check(crc_entries.settled([(0.0, 1, WHOLE), (0.1, 2, WHOLE)], 2) is None, "settled on frames before the mark")


def kernel_line(frame, words):
    """One CRC entry as the kernel's debugfs writes it: a frame field, the words, a newline and a NUL."""
    field = "XXXXXXXXXX" if frame is None else f"0x{frame:08x}"
    return (field + "".join(f" 0x{w:08x}" for w in words) + "\n\0").encode()


def group_crc_lines():
    """Each driver's entry format, fed through a FIFO one entry at a time as the kernel gives
    them: every line read, refreshes numbered where the driver gives no frame counter, and a
    line no driver writes stopping the reader with its reason named."""
    cases = [  # name, words an entry, frame counter, as drivers write them
        ("vkms", 1, True), ("msm dpu1, two mixers", 2, True), ("amdgpu crtc", 3, True),
        ("i915", 5, True), ("rcar-du", 1, False), ("rockchip eDP", 1, False), ("amdgpu dprx", 3, False),
    ]
    for name, words, counter in cases:
        with tempfile.TemporaryDirectory() as tmp:
            open(os.path.join(tmp, "control"), "w").close()
            os.mkfifo(os.path.join(tmp, "data"))
            writer = os.open(os.path.join(tmp, "data"), os.O_RDWR)
            capture = crccapture.Capture(tmp, count=lambda: 500)
            sent = [(100 + n if counter else None, [0xf77819e5 + n + w for w in range(words)]) for n in range(4)]
            try:
                for n, (frame, crcs) in enumerate(sent):
                    with capture.changed:
                        os.write(writer, kernel_line(frame, crcs))
                        check(capture.changed.wait_for(lambda: len(capture.entries) > n or capture.failed, 5),
                              f"{name}: entry {n} never read")
                check(capture.failed is None, f"{name}: the reader stopped: {capture.failed}")
                got = [(frame, crc) for _, frame, crc in capture.entries]
                want = [(100 + n if counter else 500 + n, " ".join(f"0x{c:08x}" for c in crcs))
                        for n, (_, crcs) in enumerate(sent)]
                check(got == want, f"{name}: read {got}, want {want}")
                check(capture.numbered == ("frame" if counter else "arrival"), f"{name}: numbered {capture.numbered}")
            finally:
                capture.stop()
                os.close(writer)
    for name, line in [("a frame field no driver writes", b"XXXX 0x00000001\n\0"),
                       ("a word that is no number", b"0x00000001 0xzzzzzzzz\n\0"),
                       ("no words", b"0x00000001\n\0")]:
        with tempfile.TemporaryDirectory() as tmp:
            open(os.path.join(tmp, "control"), "w").close()
            os.mkfifo(os.path.join(tmp, "data"))
            writer = os.open(os.path.join(tmp, "data"), os.O_RDWR)
            capture = crccapture.Capture(tmp, count=lambda: 0)
            os.write(writer, line)
            try:
                capture.settled(-1)
                check(False, f"{name}: settled on a line it could not read")
            except drm.Unavailable as e:
                check("could not be read" in str(e) and "CRC entry" in str(e), f"{name}: said {e}")
            capture.stop()
            os.close(writer)
    rec = consolerecord.Record(json.load(open(os.path.join(REPO, "tests", "data", "vkms-60hz.json"))), numbered="arrival")
    check(any("carry no frame number" in line for line in rec.report_lines(rec.passes())),
          "a record numbered by arrival: the report does not say so")


def group_console_back():
    """What the report and the JSON say of the display after the program, from the record's
    console_back: came back, kept on the program's frame until the observer made fbdev show
    its first page again, or never; old records say nothing."""
    good = json.load(open(os.path.join(REPO, "tests", "data", "vkms-60hz.json")))
    cases = [  # console_back, the sentence's start, what it must also say, came back
        ({"left": "console", "then": None, "given_back": ["framebuffer"]},
         "After the program, the display showed the console again (the observer put back", "", True),
        ({"left": "program", "then": "console", "given_back": ["framebuffer", "pan"]},
         "After the program, the display kept showing a frame of the program's: the console did not come back",
         "panned the framebuffer to its next page and back, and then it showed the console.", True),
        ({"left": "other", "then": "console", "given_back": ["framebuffer", "realign"]},
         "After the program, the display showed a screen that is neither the console nor the program's",
         "told fbdev the display was on the framebuffer's second page and panned it to the first, and then it "
         "showed the console.", True),
        ({"left": "picture", "then": "picture", "given_back": ["framebuffer", "mode"]},
         "After the program, the display kept showing the picture the observer had measured",
         "set the framebuffer's mode again, and it still showed the picture", False),
        ({"left": "unsettled", "then": None, "given_back": [], "failed": "making /dev/fb0 show its first page "
          "again: Invalid argument"}, "After the program, the display showed nothing steady",
         "could not give it back: making /dev/fb0 show its first page again: Invalid argument.", False),
        (None, None, "", None),
    ]
    for back, start, also, came in cases:
        rec = consolerecord.Record(good, **({"console_back": back} if back else {}))
        said = [line for line in rec.report_lines(rec.passes()) if line.startswith("After the program")]
        data = rec.data(rec.passes(), 0).get("console_back")
        if back is None:
            check(said == [] and data is None, f"an old record: said {said}, JSON {data}")
            continue
        check(len(said) == 1 and said[0].startswith(start) and also in said[0], f"{back}: said {said}")
        check(data and data["came_back"] is came and data["given_back"] == back["given_back"], f"{back}: JSON {data}")
        try:  # as a replay reads it
            checked.console(dict(good, console_back=back))
        except ValueError as e:
            check(False, f"{back}: a replay refuses it: {e}")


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
    return consolerecord.Record(reference=WHOLE, entries=entries, grants=grants, lines=lines, screen=[800, 600], vkms=False)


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
    check("45 of 45 refreshes showed a frame being drawn" in line and "Yet" not in line, line)
    check(added_up(line) == (45, 0, 3, 48), f"the refreshes without an entry not said: {line}")
    # Something else among them, on vkms where it can be told: all three counts.
    mixed = on_vkms(record([OTHER_CRC] * 30 + [WHOLE] * 10 + [drawn] * 5, [WHOLE] * 50), drawn)
    line = report.pass_line(1, mixed.passes()[0])
    check("5 of 45 refreshes showed a frame being drawn (11.1 %), 10 the whole picture and 30 something "
          "else" in line, line)
    # Frames that mix many of the program's (a composer beside it on another processor), one whole
    # among them: too few for a verdict, and said.
    mixes = on_vkms(record([OTHER_CRC] * 47 + [WHOLE], [WHOLE] * 50), drawn).passes()[0]
    line = report.pass_line(1, mixes)
    check("Only 1 of the 48 refreshes showed a frame of the program" in line and "Yet" not in line, line)
    # The mode change: the cleared screen right after the grant is not the program's, and said.
    cleared = on_vkms(record([WHOLE] * 50, [WHOLE] * 50, switching=["0x49d11f3b", WHOLE, WHOLE]),
                      "0x49d11f3b").passes()
    check([p.count(classifying.FLICKER) for p in cleared] == [0, 0], f"mode change counted: {[p.summary() for p in cleared]}")
    line = report.pass_line(2, cleared[1])
    check("The first refresh, the mode change, is not counted." in line and "vkms composed every one" in line
          and added_up(line) == (52, 1, 0, 53), line)
    # At 120 Hz the mode change is the blank screen before the program's first frame, not a fixed
    # time: its frames being drawn right after it are counted (a fifth of a second hid 24 of them).
    blank = blank_crc()
    fast = on_vkms(record([drawn] * 24 + [WHOLE, drawn] * 288, [WHOLE] * 600, hz=120, switching=[blank] * 3),
                   drawn, blank).passes()[0]
    check(fast.skipped == (3, 0) and fast.count(classifying.FLICKER) == 24 + 288, f"at 120 Hz: {fast.summary()}, "
          f"{fast.skipped} left out")
    # The composer traced from a moment on: a pass before it is estimated from the entries, and
    # said to be; one after is counted from the trace.
    traced = on_vkms(record([WHOLE] * 50, [WHOLE] * 50), drawn)
    traced["compositions"] = [[e[0] - 0.04, e[0] - 0.01] for e in traced["entries"]]
    traced["compositions_since"] = (traced["grants"][0][0] + traced["grants"][1][0]) / 2
    first, second = traced.passes()
    check(first.composing is None and "an estimate" in report.pass_line(1, first)
          and second.composing and second.composing["count"] == len(second.samples) + sum(second.skipped)
          and "its composer traced" in report.pass_line(2, second),
          f"traced from between the passes: {report.pass_line(1, first)} / {report.pass_line(2, second)}")
    # Refreshes without an entry: said, and counted apart.
    gappy = record([WHOLE] * 50, [WHOLE] * 50)
    gappy["entries"] = [e for e in gappy["entries"] if e[1] % 5]
    line = report.pass_line(1, gappy.passes()[0])
    counted, skipped, missing, total = added_up(line)
    check(missing >= 10 and counted + skipped + missing == total, line)


def group_measured_crcs():
    """Off vkms (or on it with FLICKER_CRC_UNKNOWN), where only the CRCs measured in the count-down
    are known: the black screen is the mode change before the program's first other frame and
    after its last, and between them a frame between its fills; any other CRC is a frame being
    drawn; the line and the JSON say so."""
    black, drawn = "0x0b1ac000", "0xaaaaaaaa"
    pass1 = [black] * 4 + [WHOLE, drawn, black, WHOLE, OTHER_CRC] * 6 + [black] * 5
    for vkms in (False, True):  # a board's record, and vkms's under the test aid
        rec = record(pass1, [black] * 4 + [WHOLE] * 40, switching=[black] * 3)
        rec.update(vkms=vkms, computable=False, black=black, black_settled=20)
        first, second = rec.passes()
        check((first.count(classifying.PICTURE), first.count(classifying.FLICKER), first.count(classifying.OTHER))
              == (12, 18, 0) and sum(first.skipped) == 3 + 4 + 5, f"vkms {vkms}: pass 1 {first.summary()}, "
              f"{first.skipped} left out")
        check(second.count(classifying.FLICKER) == 0 and second.count(classifying.PICTURE) == 40,
              f"vkms {vkms}: pass 2 {second.summary()}")
        said, data = rec.report_lines([first, second]), rec.data([first, second], 0)
        meant = [line for line in said if "cannot be computed" in line]
        check(len(meant) == 1 and "any other CRC as a frame being drawn" in meant[0] and meant[0] in data["notes"]
              and "black screen's as the mode change" in meant[0], f"vkms {vkms}: {said}")
        check(data["crcs"] == {"computed": False, "picture": WHOLE, "black": black}, f"{data.get('crcs')}")
        # Kept and read back: the checked record keeps what the judging needs.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "record.json")
            json.dump(rec, open(path, "w"))
            again = consolerecord.Record.load(path)
        check([p.summary() for p in again.passes()] == [first.summary(), second.summary()],
              f"vkms {vkms}: read back, {[p.summary() for p in again.passes()]}")
    # No black screen measured (an older board's record): only the first and last moments are
    # the mode change, and the line says what the counts mean then.
    old = record(pass1, [WHOLE] * 40, switching=[black] * 3)
    first = old.passes()[0]
    check(first.count(classifying.FLICKER) > 18, f"without the black screen: {first.summary()}")
    check(any("not the black screen's" in line for line in old.report_lines(old.passes())), "the line without it")
    # vkms judged as ever: its black screen computed, an unknown CRC something else, and no such line.
    computed = on_vkms(record(pass1, [WHOLE] * 40, switching=[blank_crc()] * 3), drawn, black)
    first = computed.passes()[0]
    check(first.count(classifying.OTHER) == 6 and not any("cannot be computed" in line for line in
                                                           computed.report_lines(computed.passes())),
          f"on vkms: {first.summary()}")
    check(computed.data(computed.passes(), 0)["crcs"]["computed"] is True, "on vkms: the JSON's crcs")


def group_slow_flips():
    """Why a double buffer flipped slower than the refresh, by one rule from the data: vkms's
    traced compositions against the refresh, then the processor's idle share; the estimate's
    rule where there is no trace. Runs alike but for how many refreshes were composed say the same."""
    slow = tally.Pass(shimline.HWSURFACE | shimline.DOUBLEBUF, [], unit=tally.REFRESHES, refresh=10.0, refreshes=52,
                      fps=4.4, composed=45)
    took = {"count": 45, "median": 0.104, "longest": 0.15}
    waits = "4.4 frames/s on a 10.0 Hz display: each flip waited about 2 refreshes"
    cases = [
        ("the composition", dict(composing=took), f"{waits}, since a flip waits for the composition in flight, and "
                                                  "vkms took 104 ms a composition (the median) on a 100 ms refresh."),
        ("alike, more composed", dict(composing=took, composed=47, shares={"idle": 0.0, "program": 0.1}),
         f"{waits}, since a flip waits for the composition in flight, and vkms took 104 ms a composition (the "
         "median) on a 100 ms refresh."),
        ("the processor", dict(composing={**took, "median": 0.05}, shares={"idle": 0.01, "program": 0.2}),
         f"{waits}, though vkms composed in 50 ms of a 100 ms refresh: the processor had no time to spare (the "
         "program had 20 % of it, 1 % idle)."),
        ("neither", dict(composing={**took, "median": 0.05}, shares={"idle": 0.4, "program": 0.2}),
         f"{waits}; vkms composed in 50 ms of a 100 ms refresh and the processor had time to spare, so neither "
         "explains it."),
        ("no trace", dict(), f"{waits}, since a flip waits for the composition in flight, and vkms composed slower "
                             "than the refresh."),
        ("at the refresh", dict(composing=took, fps=9.5), ""),
        ("single-buffered", dict(composing=took, granted=shimline.HWSURFACE), ""),
    ]
    for name, fields, want in cases:
        got = report.held(slow._replace(**fields))
        check(got == want, f"{name}: {got!r}")
    check(report.refreshes(slow._replace(composing=took)) == "The display refreshed 52 times in the pass (10.0 Hz); "
          "vkms composed 45 of them (its composer traced: 104 ms a composition, the median).", report.refreshes(slow._replace(
              composing=took)))
    data = report.pass_data(2, slow._replace(composing=took))
    check((data["composed_from"], data["composition_ms"]) == ("trace", 104.0), f"{data}")
    check(report.pass_data(2, slow)["composed_from"] == "estimate", "an estimate said to be traced")


def group_overwrites():
    """A --json that would overwrite the run's picture, the record beside it or the record
    replayed is refused before anything runs (status 2, one line naming it), through a link
    too; a report's JSON given to --replay is named as such, not replayed as a record."""
    with tempfile.TemporaryDirectory() as tmp:
        picture, record = os.path.join(tmp, "x11-strip.png"), os.path.join(tmp, "x11-strip.json")
        os.symlink(record, os.path.join(tmp, "link.json"))
        for json_path, replayed, names in [(record, None, "the run's record"), (picture, None, "the run's picture"),
                                           (os.path.join(tmp, "link.json"), None, "the run's record"),
                                           (os.path.join(tmp, "old.json"), os.path.join(tmp, "old.json"),
                                            "the record replayed"),
                                           (os.path.join(tmp, "report.json"), None, "")]:
            said = files.overwrites(json_path, picture, replayed)
            check(names in said and bool(said) == bool(names), f"--json {json_path}: {said!r}")
        for module, picture_option in [("harness.x11", "--picture"), ("harness.console", "--timeline")]:
            done = subprocess.run([sys.executable, "-m", module, "build/flicker_test", "--shim", "x.so", picture_option,
                                   picture, "--json", record], capture_output=True, text=True, timeout=60, cwd=REPO)
            check(done.returncode == 2 and "names the run's record" in done.stderr and not done.stdout,
                  f"{module}: {done.returncode} {done.stderr!r}")
        data = os.path.join(tmp, "report.json")
        report.keep(said_data(record_of_run(), 0), data)
        try:
            consolerecord.kind_of(data)
            check(False, "a report's JSON taken for a record")
        except ValueError as e:
            check("report's JSON (--json)" in str(e), f"{e}")


def record_of_run():
    return on_vkms(record(["0xaaaaaaaa"] * 45, [WHOLE] * 50), "0xaaaaaaaa")


def group_no_report():
    # A pass whose every capture failed says why, and never "0 of 0".
    refused = tally.Pass(0x80000000, [], driver="x11", failed=12,
                          why="the X server refused them (GetImage of the root window: BadMatch)")
    line = report.pass_line(1, refused)
    check("0 of 0" not in line and "BadMatch" in line and "cannot flicker" not in line, line)
    # The guest's reason reaches the host's report; no record at all is said too.
    check(vmreport.closing(True, consolerecord.Record(unavailable="it broke"), [])
          == ["No report of what the screen showed: it broke."], "the guest's reason lost")
    check(vmreport.closing(True, None, []) == ["No report of what the screen showed: the guest sent none."],
          "no record")
    check(consolerecord.Record(unavailable="x").passes() == [], "passes of a record that has none")


def group_data():
    """The report as data: per pass the counts, the verdict against the grant's prediction and
    the same line as the English report; the command's exit status from them."""
    drawn = "0xaaaaaaaa"
    few = on_vkms(record([OTHER_CRC] * 47 + [WHOLE], [WHOLE] * 50), drawn)
    cases = [  # record, program status, (verdict, agrees) of each pass, exit status
        (record([drawn] * 45, [WHOLE] * 50), 0, [("caught", True), ("whole", True)], 0),
        (record([drawn] * 45, [WHOLE] * 50), 1, [("caught", True), ("whole", True)], 1),
        (record([WHOLE] * 45, [WHOLE] * 50), 0, [("whole", False), ("whole", True)], 0),
        (record([drawn] * 45, [drawn] * 50), 0, [("caught", True), ("caught", False)], 1),
        (few, 0, [("too-few", None), ("whole", True)], 0),
        (consolerecord.Record(unavailable="the display's CRCs can only be read as root"), 0, [], 0),
    ]
    for rec, status, want, exits in cases:
        data = said_data(rec, status)
        got = [(p["verdict"], p["agrees"]) for p in data["passes"]]
        check(got == want and report.outcome(data) == exits, f"{got}, exit {report.outcome(data)}: want {want}, {exits}")
        check(data["program_status"] == status and data["unavailable"] == rec.get("unavailable"), f"{data}")
        for p, line in zip(data["passes"], report.lines(rec.passes())):
            check(p["line"] == line and p["unit"] == tally.REFRESHES and p["refresh_hz"] == 10.0
                  and sum(p["counts"].values()) == p["samples"] and p["frames_per_second"] == 10.0, f"{p}")
            check((p["why"] is None) == (p["verdict"] != "too-few"), f"why {p['why']!r} for {p['verdict']}")
    check([p["prediction"] for p in said_data(cases[0][0], 0)["passes"]] == ["can-flicker", "no-flicker"],
          "the grants' predictions")
    check(said_data(few, 0)["passes"][0]["why"].startswith("Only 1 of the 48 refreshes"), "too few: why")
    # The verdict rests on VERDICT_MIN frames of the program, whole or being drawn.
    for pictures, flicker, want in [(0, 0, "unseen"), (9, 0, "too-few"), (8, 1, "too-few"), (10, 0, "whole"),
                                    (9, 1, "caught")]:
        kinds = [classifying.PICTURE] * pictures + [classifying.FLICKER] * flicker
        kinds += [classifying.OTHER] * (40 - len(kinds))
        p = tally.Pass(0x80000001, [tally.Sample(n, n, k, None, f"0x{n:x}") for n, k in enumerate(kinds)],
                       tally.REFRESHES)
        check(report.verdict(p) == want, f"{pictures} whole and {flicker} being drawn: {report.verdict(p)}, want {want}")
    # One frame being drawn on every screen sample: it shows no fill moving, so nothing is
    # caught being drawn, in the line and in the data alike.
    frozen = frame("black", 800 * 100 + 5)
    p = tally.Pass.of(0x80000001, [tally.Sample.of(frozen, t / 10, t / 10) for t in range(30)], 0, 3, driver="x11")
    data = report.pass_data(1, p)
    check(tally.STILL in data["line"] and data["counts"][classifying.FLICKER] == 0 and data["verdict"] == "unseen",
          f"a still frame being drawn: {data}")
    # Nothing seen: the reason, and no verdict.
    unseen = report.pass_data(1, tally.Pass(0x80000000, [], driver="dummy", why="SDL did not draw on the screen"))
    check(unseen["verdict"] == "unseen" and unseen["agrees"] is None and unseen["why"] == "SDL did not draw on the "
          "screen" and unseen["library"] is None, f"{unseen}")
    # Kept as JSON, read back the same; an unwritable path is one line on standard error.
    data = said_data(cases[0][0], 0)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "report.json")
        check(report.keep(data, path) and json.load(open(path)) == data, "the data read back differ")
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            kept = report.keep(data, os.path.join(tmp, "none", "report.json"))
        check(not kept and err.getvalue().count("\n") == 1 and "No such file" in err.getvalue(), err.getvalue())


def readings(rec, *passes):
    """The record with processor readings at each pass's grant and rate line: passes give the
    seconds each part took from one to the other, the first reading all zero."""
    taken = []
    for (grant, rate), spent in zip(zip(rec["grants"], [l for l in rec["lines"] if l[1].startswith("Frames")]), passes):
        start = {"step": "grant", "at": grant[0], **{part: 0.0 for part in console.PARTS}}
        taken += [start, {**start, "step": "rate", "at": rate[0], **spent}]
    rec["processor"] = taken
    return rec


def group_capture_cost():
    """What the CRC capture took of each pass's processor: said after the pass lines on vkms, in
    the report's data too; nothing in records without the readings, or off vkms."""
    drawn = "0xaaaaaaaa"
    busy = {"workers": 1.9, "observer": 0.1, "program": 2.8, "busy": 4.8, "idle": 0.0}
    # Pass 2 lasts 5.3 s, but its kernel accounted 5 s (ticks missed): shares of the wall time.
    spare = {"workers": 2.0, "observer": 0.1, "program": 0.2, "busy": 2.3, "idle": 2.7}
    rec = readings(on_vkms(record([drawn] * 45, [WHOLE] * 50), drawn), busy, spare)
    want = ["The CRC capture took 42 % of the processor's time in pass 1 (4.8 s): 40 % in the kernel's workers, where "
            "vkms composes each refresh for its CRC, and 2 % in the observer; time the program could not draw in (it "
            "had 58 %, and 0 % was idle).",
            "The CRC capture took 40 % of the processor's time in pass 2 (5.3 s): 38 % in the kernel's workers, where "
            "vkms composes each refresh for its CRC, and 2 % in the observer; the program had 4 %, and 51 % was "
            "idle."]
    said = said_lines(rec)
    check(said == report.lines(rec.passes()) + want, f"said {said}")
    check(said_data(rec, 0)["notes"] == want, f"notes {said_data(rec, 0)['notes']}")
    with tempfile.TemporaryDirectory() as tmp:  # kept and replayed, the readings say the same
        with open(os.path.join(tmp, "r.json"), "w") as f:
            json.dump(rec, f)
        check(said_lines(on_vkms(consolerecord.Record.load(os.path.join(tmp, "r.json")), drawn)) == said,
              "the readings lost in a kept record")
    # Pass 2 never reached its rate line: pass 1 alone is said.
    ended = readings(on_vkms(record([drawn] * 45, [WHOLE] * 50), drawn), busy)
    ended["processor"].append({**ended["processor"][0], "at": ended["grants"][1][0]})
    check(ended.capture_costs(ended.passes()) == want[:1], f"{ended.capture_costs(ended.passes())}")
    # Four processors: shares of all their time.
    wide = readings(on_vkms(record([drawn] * 45, [WHOLE] * 50), drawn), {**busy, "idle": 14.4, "processors": 4})
    check(wide.capture_costs(wide.passes()) == ["The CRC capture took 11 % of the time of the machine's 4 processors "
                                                "in pass 1 (4.8 s): 10 % in the kernel's workers, where vkms composes "
                                                "each refresh for its CRC, and 1 % in the observer; the program had "
                                                "15 %, and 75 % was idle."],
          f"{wide.capture_costs(wide.passes())}")
    # A crowded host: the guest's kernel accounted 0.4 of the wall time in ticks, while the
    # tasks' own clock counted all of theirs. Shares of the wall time stay within it.
    crowded = readings(on_vkms(record([drawn] * 45, [WHOLE] * 50), drawn),
                       {"workers": 2.6, "observer": 1.9, "program": 0.2, "busy": 1.9, "idle": 0.02})
    shares = crowded.processor()[0]
    check(abs(shares["accounted"] - 0.4) < 0.01 and sum(shares[p] for p in ("workers", "observer", "program", "idle"))
          <= 1.0, f"crowded: {shares}")
    check(crowded.capture_costs(crowded.passes())[0].startswith("The CRC capture took 94 % of the processor's time "
                                                                "in pass 1 (4.8 s): 54 % in the kernel's workers"),
          f"{crowded.capture_costs(crowded.passes())}")
    # Without the readings (records kept before them), or off vkms, no such line.
    off = readings(record([drawn] * 45, [WHOLE] * 50), busy, spare)
    for name, rec in [("not vkms", off)] + [(f, consolerecord.Record.load(os.path.join(DATA, f)))
                                            for f in sorted(os.listdir(DATA)) if f.endswith(".json")]:
        check(not any("CRC capture" in line for line in said_lines(rec)), f"{name}: {said_lines(rec)}")
    # The readings from /proc: every kworker's task counted, names with spaces and parentheses read.
    tick = processor.TICK
    tasks = {"7/task/7": ("kworker/u2:1-vkms_composer", 30, 20), "8/task/8": ("kworker/0:1H", 0, 5),
             "9/task/9": ("ksoftirqd/0", 40, 40), "50/task/51": ("python3 (x) y", 70, 10)}
    with tempfile.TemporaryDirectory() as proc:
        for path, (name, user, system) in tasks.items():
            os.makedirs(os.path.join(proc, path))
            with open(os.path.join(proc, path, "stat"), "w") as f:
                f.write(f"{path.split('/')[-1]} ({name}) S 2 0 0 0 -1 69238880 0 0 0 0 {user} {system} 0 0 20 0 1\n")
        with open(os.path.join(proc, "stat"), "w") as f:
            f.write("cpu  140 5 210 1900 10 7 3 0 0 0\ncpu0  100 5 200 900 10 7 3 0 0 0\n"
                    "cpu1  40 0 10 1000 0 0 0 0 0 0\nintr 5 0\n")
        check(abs(processor.workers(proc) - 55 / tick) < 1e-9, f"workers {processor.workers(proc)}")
        check(processor.task_seconds(os.path.join(proc, "50/task/51/stat")) == ("python3 (x) y", 80 / tick),
              "a name with parentheses")
        check(processor.machine(proc) == (365 / tick, 1910 / tick), f"machine {processor.machine(proc)}")
        check(processor.each_processor(proc) == [[315 / tick, 910 / tick], [50 / tick, 1000 / tick]],
              f"each processor {processor.each_processor(proc)}")


def group_placement():
    """Where vkms composes and the program draws: the unbound workqueues' processors read from
    the kernel's mask (32 processors a word, commas between); the program moved to the next
    pass's processor at each rate line, and left where it is after the last."""
    with tempfile.TemporaryDirectory() as where:
        path = os.path.join(where, "cpumask")
        for mask, want in [("1\n", [0]), ("00000002", [1]), ("3", [0, 1]), ("ff,00000000", list(range(32, 40))),
                           ("", None), ("zz", None)]:
            with open(path, "w") as f:
                f.write(mask)
            check(observing.composer_cpus(path) == want, f"{mask!r} read as {observing.composer_cpus(path)}")
        check(observing.composer_cpus(os.path.join(where, "none")) is None, "a missing mask")
    own = sorted(os.sched_getaffinity(0))
    if len(own) < 2:
        print("skipped the moves: this process has one processor")
        return
    first, second = own[:2]
    done = threading.Event()
    result = {}

    def observer():  # its own thread: the placement pins the thread that makes it
        placed = observing.Placement([first, second])
        child = subprocess.Popen(["sleep", "30"])
        try:
            result["started"] = sorted(os.sched_getaffinity(child.pid))
            placed.ended(child.pid, 1)
            result["pass 2"] = sorted(os.sched_getaffinity(child.pid))
            placed.ended(child.pid, 2)
            result["after"] = sorted(os.sched_getaffinity(child.pid))
            result["observer"] = sorted(os.sched_getaffinity(0))
        finally:
            child.kill()
            child.wait()
            done.set()
    threading.Thread(target=observer).start()
    done.wait()
    check(result == {"started": [first], "pass 2": [second], "after": [second], "observer": [first]}, f"{result}")
    check(sorted(os.sched_getaffinity(0)) == own, "the placement pinned the thread that did not make it")
    # Without processors named, nothing is pinned.
    observing.Placement(None).ended(os.getpid(), 1)
    check(sorted(os.sched_getaffinity(0)) == own, "no processors named, yet pinned")
    # Said after the passes, from the record: where vkms composed and the program drew each pass.
    drawn = "0xaaaaaaaa"
    for composer_on, cpus, processors, want in [
            ([0], [[0], [1]], 2, "vkms composed on processor 0; the program drew pass 1 there, pass 2 on processor 1."),
            ([0], [[0], [0]], 2, "vkms composed on processor 0; the program drew pass 1 there, pass 2 there."),
            ([0], [[0], [0]], 1, None),  # one processor: nothing to say
            (None, [[0], [1]], 2, None)]:  # a record made before the mask was read
        rec = readings(on_vkms(record([drawn] * 45, [WHOLE] * 50), drawn), *[{}] * 2)
        rec["composer"] = composer_on
        for reading, on in zip([r for r in rec["processor"] if r["step"] == "grant"], cpus):
            reading["cpus"] = on
        for reading in rec["processor"]:
            reading["processors"] = processors
        said = [line for line in said_lines(rec) if line.startswith("vkms composed on")]
        check(said == ([want] if want else []), f"{composer_on} {cpus} on {processors}: {said}")


PASS1 = [groups.MSG1, "3...", "2...", "1..."]
PASS2 = [groups.MSG2, "3...", "2...", "1..."]
RATE, FULL1, FULL2 = "Frames per second: 59.900002", "800x600x32 asked=0x80000001 granted=0x80000001 driver=fbcon", \
    "800x600x32 asked=0xc0000001 granted=0xc0000001 driver=fbcon"
WINDOW = "100x100x32 asked=0x00000000 granted=0x00000000 driver=fbcon"


def group_death():
    """A program killed by a signal: said after its lines, with the step it was in."""
    steps = [
        ([], [], "at its start, before its first line"),
        (PASS1, [], "during pass 1's count-down, before its full-screen mode was set"),
        (PASS1, [FULL1], "during pass 1, after its full-screen mode was set"),
        (PASS1 + [RATE], [FULL1], "at the switch to the 100 × 100 window, after pass 1's rate line"),
        (PASS1 + [RATE] + PASS2[:2], [FULL1, WINDOW], "during pass 2's count-down, before its full-screen mode was set"),
        (PASS1 + [RATE] + PASS2, [FULL1, WINDOW, FULL2], "during pass 2, after its full-screen mode was set"),
        (PASS1 + [RATE] + PASS2 + [RATE], [FULL1, WINDOW, FULL2], "on its way out, after pass 2's rate line"),
        (PASS1 + [RATE] + PASS2, None, "during pass 2's count-down or its drawing"),  # no shim
    ]
    for lines, grants, want in steps:
        got = report.death(-11, lines, grants)
        check(got == f"flicker_test was killed by SIGSEGV {want}.", f"after {lines[-1:]}, {grants}: {got!r}")
    for status, shell, want in [(1, False, ""), (0, False, ""), (1, True, ""), (128 + 6, True, "SIGABRT"),
                                (-9, False, "SIGKILL"), (245, True, "")]:  # 245: no signal's
        got = report.death(status, PASS1, [], shell)
        check(want in got and bool(got) == bool(want), f"status {status} (shell {shell}): {got!r}")
    # Said first in the console's report, also where none of the screen could be made; and in the machine's.
    rec = record([WHOLE] * 45, [WHOLE] * 45)
    rec["status"], rec["lines"] = -11, [[0, text, 0] for text in PASS1] + rec["lines"][:1]
    said = said_lines(rec)
    check(len(said) == 3 and said[0] == "flicker_test was killed by SIGSEGV at the switch to the 100 × 100 window, "
          "after pass 1's rate line." and said[1].startswith("Pass 1") and "cannot be computed" in said[2], said)
    bare = said_lines(consolerecord.Record(unavailable="no CRTC", status=-6, lines=[[0, text] for text in PASS1]))
    check(bare == ["flicker_test was killed by SIGABRT during pass 1's count-down or its drawing.",
                   "No report of what the screen showed: no CRTC."], bare)
    died = report.death(139, PASS1 + [RATE], [FULL1], shell=True)
    check(vmreport.closing(False, None, [], died)[0] == died, "the machine's report lost the death")


def group_libdecor():
    """Where SDL2's Wayland driver died, libdecor's cairo plugin is blamed where it is loaded from."""
    with tempfile.TemporaryDirectory() as plugins, tempfile.TemporaryDirectory() as empty:
        open(os.path.join(plugins, watching.LIBDECOR_CAIRO), "w").close()
        cases = [("wayland", {"LIBDECOR_PLUGIN_DIR": plugins}, True),
                 ("wayland", {"LIBDECOR_PLUGIN_DIR": empty}, False),
                 ("wayland", {"LIBDECOR_PLUGIN_DIR": plugins, "SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR": "0"}, False),
                 ("x11", {"LIBDECOR_PLUGIN_DIR": plugins}, False)]
        for driver, env, blamed in cases:
            said = elsewhere.libdecor_death(driver, watching.libdecor_cairo(env))
            check(bool(said) == blamed and (not blamed or plugins in said and "SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR=0"
                                            in said and "SDL_VIDEODRIVER=x11" in said), f"{driver} {env}: {said!r}")


def group_named_library():
    """The SDL 1.2 library LD_LIBRARY_PATH names, told by what it is, the first one found."""
    with tempfile.TemporaryDirectory() as compat, tempfile.TemporaryDirectory() as plain, \
            tempfile.TemporaryDirectory() as none:
        with open(os.path.join(compat, "libSDL-1.2.so.0"), "wb") as f:
            f.write(b"\0SDL12COMPAT_DEBUG_LOGGING\0")
        with open(os.path.join(plain, "libSDL-1.2.so.0"), "wb") as f:
            f.write(b"\0SDL_VIDEODRIVER\0")
        cases = [(f"{none}:{compat}:{plain}", ("compat", compat)), (f"{plain}:{compat}", ("original", plain)),
                 ("", None), (none, None)]
        for path, want in cases:
            check(vmrun.named_library(path) == want, f"LD_LIBRARY_PATH={path}: {vmrun.named_library(path)}")
        # The machine's library from --library, --libdir, the architecture and LD_LIBRARY_PATH:
        # (library, libdir, stack, arch, path) and the name, the directory and the note's words.
        native = host.native_arch()
        other = next(a for a in ("arm64", "amd64") if a != native)
        cases = [((None, None, "vkms", None, compat), ("compat", compat, None)),
                 ((None, None, "vesafb", None, plain), ("original", plain, None)),
                 ((None, None, "vesafb", None, compat), ("original", None, "runs on vkms, not vesafb")),
                 (("original", None, "vkms", None, compat), ("original", None, "the machine runs the original one")),
                 (("compat", None, "vkms", None, plain), ("compat", None, "names the original")),
                 ((None, plain, "vkms", None, compat), ("original", None, None)),
                 ((None, None, "vkms", other, compat), ("original", None, None)),
                 ((None, None, "vkms", None, none), ("original", None, None))]
        for given, (name, libdir, note) in cases:
            got = vmrun.library_name(*given)
            check(got[:2] == (name, libdir) and (note in got[2] if note else got[2] == ""), f"{given}: {got}")
            check(given[2] == "vesafb" or "not vkms" not in got[2], f"{given}: {got}")


def group_where():
    cases = [
        ("x11", {"DISPLAY": ":0"}, "", ""),
        ("caca", {"DISPLAY": ":77"}, "does not answer",
         "SDL drew as text in this terminal, not on the X display DISPLAY=:77, which does not answer"),
        ("offscreen", {"DISPLAY": ":77"}, "does not answer",
         "SDL drew into memory only, on no screen, not on the X display DISPLAY=:77, which does not answer"),
        ("dummy", {"DISPLAY": ":0"}, "", "SDL drew into memory only, on no screen, not on the X display DISPLAY=:0"),
        ("wayland", {"DISPLAY": ":1", "WAYLAND_DISPLAY": "wayland-1"}, "",
         "SDL drew through SDL2's own Wayland driver, on the Wayland compositor WAYLAND_DISPLAY=wayland-1, whose "
         "windows an X client cannot capture, not on its X server DISPLAY=:1"),
        ("x11", {"DISPLAY": ":77"}, "does not answer", "SDL drew on the X display DISPLAY=:77, which does not answer"),
        ("dummy", {"DISPLAY": ":69"}, "refused the connection (Invalid MIT-MAGIC-COOKIE-1 key)",
         "SDL drew into memory only, on no screen, not on the X display DISPLAY=:69, which refused the "
         "connection (Invalid MIT-MAGIC-COOKIE-1 key)"),
    ]
    for driver, env, refused, want in cases:
        got = elsewhere.where(driver, env, refused)
        check(got == want, f"{driver} {env}: {got!r}, want {want!r}")
        check(got.count(f"DISPLAY={env['DISPLAY']}") <= 1, f"{driver} {env}: the display named twice in {got!r}")
    # With no display and no console, the driver SDL fell back to, named by the shim's first
    # line, is the reason nothing was watched; one asked for, or one drawing on a console, is not.
    grant = "800x600x32 asked=0x80000001 granted=0x{:08x} driver={}"
    fallbacks = [
        ([grant.format(0x80000020, "caca") + " version=1.2.15"], {}, "SDL drew with its caca driver (as text in this "
         "terminal), which no observer watches"),
        ([grant.format(0x81000000, "offscreen"), grant.format(0, "offscreen")], {},
         "SDL drew with its offscreen driver (into memory only, on no screen), which no observer watches"),
        ([grant.format(0x80000000, "dummy")], {"SDL_VIDEODRIVER": "dummy"}, ""),
        ([grant.format(0x80000001, "fbcon")], {}, ""),
        (["not a grant"], {}, ""),
    ]
    for grants, env, want in fallbacks:
        got = elsewhere.unwatched(shimline.driver(grants), env)
        check(got == want, f"fell back with {grants} {env}: {got!r}, want {want!r}")
    # Where SDL_Init failed, the shim's line of it names the layers and SDL's reason, which the
    # report gives beside the display's refusal; SDL's reason is the rest of the line.
    forky = "init asked=0x00000020 failed version=1.2.78 sdl2=2.32.74/none sdl3=3.4.18/none error="
    stack = 'sdl12-compat 1.2.78 on sdl2-compat 2.32.74 on SDL 3.4.18 said "No available video device"'
    failures = [
        (forky + shimline.NO_DEVICE, {"DISPLAY": ":69"}, "refused the connection (Invalid MIT-MAGIC-COOKIE-1 key)",
         "the X display DISPLAY=:69 refused the connection (Invalid MIT-MAGIC-COOKIE-1 key), and SDL found no other "
         f"video driver it could use ({stack})"),
        (forky + shimline.NO_DEVICE, {"DISPLAY": ":77"}, "does not answer",
         f"the X display DISPLAY=:77 does not answer, and SDL found no other video driver it could use ({stack})"),
        (forky + shimline.NO_DEVICE, {}, "", f"SDL found no video driver it could use ({stack})"),
        ("init asked=0x00000020 failed version=1.2.68 sdl2=2.32.4/none error=Out of memory = 2", {"DISPLAY": ":77"},
         "does not answer", 'SDL could not start its video (sdl12-compat 1.2.68 on SDL 2.32.4 said "Out of memory '
         '= 2"), and the X display DISPLAY=:77 does not answer'),
        ("init asked=0x00000020 failed version=1.2.15 error=", {}, "", 'SDL could not start its video (SDL 1.2.15 said "")'),
    ]
    for line, env, refused, want in failures:
        failure = shimline.init_failure(["3...", line])
        got = failure and elsewhere.no_video(failure, env, refused)
        check(got == want, f"{line!r} {env}: {got!r}, want {want!r}")
    for line in ["init asked=0x00000020 failed version=1.2.78 sdl2=2.32.74/none", grant.format(0x80000020, "x11") +
                 " version=1.2.78 error=x", "init asked=0x20 failed version=1.2.15 error=x"]:
        check(shimline.init_failure([line]) is None, f"{line!r} read as SDL_Init's failure")


def group_grants():
    """The shim's lines, with the library's version and the layers beneath it, and as recorded
    before it gave them; the libraries named by them, in words, in a pass line and as data."""
    full = "800x600x32 asked=0x80000001 granted=0x00000021"
    L = shimline.Layer
    forky = (L("sdl2-compat", (2, 32, 74), "wayland"), L("SDL", (3, 4, 18), "x11"))
    cases = {
        f"{full} driver=x11 version=1.2.78 sdl2=2.32.74/wayland sdl3=3.4.18/x11":
            shimline.Grant(0x21, "x11", (1, 2, 78), forky),
        f"{full} driver=x11 version=1.2.68 sdl2=2.32.4/x11": shimline.Grant(0x21, "x11", (1, 2, 68),
                                                                            (L("SDL", (2, 32, 4), "x11"),)),
        f"{full} driver=x11 version=1.2.68 sdl3=3.4.18/none": shimline.Grant(0x21, "x11", (1, 2, 68),
                                                                             (L("SDL", (3, 4, 18), "none"),)),
        f"{full} driver=x11 sdl2=2.32.4/x11": None,
        f"{full} driver=x11 version=1.2.68 sdl2=2.32/x11": None,
        f"{full} driver=fbcon": shimline.Grant(0x21, "fbcon", None),
        f"{full} driver=x11 version=1.2.15": shimline.Grant(0x21, "x11", (1, 2, 15)),
        f"{full} driver=wayland version=1.2.68": shimline.Grant(0x21, "wayland", (1, 2, 68)),
        f"{full} driver=x11 version=1.2.100": shimline.Grant(0x21, "x11", (1, 2, 100)),
        "100x100x32 asked=0x00000000 granted=0x00000020 driver=x11 version=1.2.15": None,
        "800x600x32 asked=0x80000001 granted=NULL driver=x11 version=1.2.15": None,
        f"{full} driver=x11 version=1.2": None,
        "Frames per second: 60.000000": None,
    }
    for line, want in cases.items():
        got = shimline.full_screen_grant(line)
        check(got == want, f"{line!r}: {got}, want {want}")
    named = {
        (1, 2, 15): "the original SDL 1.2 library (1.2.15)",
        (1, 2, 50): "the SDL2-backed SDL 1.2 library (sdl12-compat 1.2.50)",
        (1, 2, 100): "the SDL2-backed SDL 1.2 library (sdl12-compat 1.2.100)",
        None: "the SDL 1.2 library",
    }
    for version, want in named.items():
        check(shimline.library(version) == want, f"{version}: {shimline.library(version)!r}, want {want!r}")
    stacked = [  # (version, layers, in words, in a pass line, the drawing driver)
        ((1, 2, 78), forky, "the SDL2-backed SDL 1.2 library (sdl12-compat 1.2.78 on sdl2-compat 2.32.74 on SDL "
         "3.4.18)", "sdl12-compat 1.2.78 on sdl2-compat 2.32.74 on SDL 3.4.18", "x11"),
        ((1, 2, 68), (L("SDL", (2, 32, 4), "wayland"),), "the SDL2-backed SDL 1.2 library (sdl12-compat 1.2.68 on SDL "
         "2.32.4)", "sdl12-compat 1.2.68 on SDL 2.32.4", "wayland"),
        ((1, 2, 15), (), "the original SDL 1.2 library (1.2.15)", "SDL 1.2.15", "fbcon"),
    ]
    for version, layers, words, short, driver in stacked:
        check(shimline.library(version, layers) == words, f"{layers}: {shimline.library(version, layers)!r}")
        check(shimline.short_library(version, layers) == short, f"{layers}: {shimline.short_library(version, layers)!r}")
        check(shimline.drawing("fbcon", layers) == driver, f"{layers}: draws with {shimline.drawing('fbcon', layers)}")
        data = shimline.layers_data(version, "fbcon", layers)
        check([d["library"] + " " + d["version"] for d in data] == short.split(" on ") and data[-1]["driver"] == driver,
              f"{layers}: as data {data}")
    # As a record keeps them (JSON's lists), and as records made before keep none.
    check(shimline.layers_of([["SDL", [3, 4, 18], "x11"]]) == (L("SDL", (3, 4, 18), "x11"),) and
          shimline.layers_of(None) == (), "layers read back from a record")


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
        "the program's window": (picture((800, 600)), (classifying.PICTURE, (0, 0, 800, 600))),
        "centred on a larger screen": (screen_with((1920, 1080), picture((800, 600)), (560, 240)),
                                       (classifying.PICTURE, (560, 240, 800, 600))),
        "on a patterned root": (screen_with((1024, 768), picture((800, 600)), (112, 84), None),
                                (classifying.PICTURE, (112, 84, 800, 600))),
        "scaled, with bars at the sides": (screen_with((1920, 1080), picture((1440, 1080), True), (240, 0)),
                                           (classifying.PICTURE, (240, 0, 1440, 1080))),
        "being drawn": (half_drawn, (classifying.FLICKER, (0, 0, 800, 600))),
        # Part of the picture, as a window's place on the screen shows it beside another window: not it.
        "a part of it": (picture((800, 600)).crop((0, 100, 700, 600)), None),
        "nothing": (Image.new("RGB", (800, 600), (40, 40, 40)), None),
    }
    for name, (img, want) in cases.items():
        got = locate.find_picture(img)
        check(got == want, f"{name}: found {got}, want {want}")


def group_off_screen():
    """A picture found where its window runs past the screen's edge is the picture partly off
    the screen: neither the whole picture nor one still frame, and no verdict rests on it."""
    screen = (1024, 576)
    edges = [  # the window's box, the picture's box on the screen, whether it is cut
        ((112, -12, 800, 600), (112, 0, 800, 576), True),
        ((112, 0, 800, 600), (112, 0, 800, 576), True),      # off the bottom
        ((-5, 0, 800, 576), (0, 0, 795, 576), True),         # off the left
        ((0, 0, 1024, 576), (112, 0, 800, 576), False),      # a full-screen window: the picture within it
        ((112, -12, 800, 600), (212, 100, 400, 300), False),  # a smaller picture inside the window
        (None, (0, 0, 1024, 576), False),                     # the root itself
    ]
    for window, box, cut in edges:
        check(locate.cut_off(window, box, screen) == cut, f"window {window}, picture {box}: cut {not cut}")
    shown = picture((800, 576))  # the 600 rows' middle is the 576 shown rows' middle: a whole picture to look at
    check(tally.Sample.of(shown, 0, 0, 0, (112, 0, 800, 576), cut=True).kind == classifying.PARTLY, "cut: not partly")
    check(tally.Sample.of(shown, 0, 0).kind == classifying.PICTURE, "uncut: not the picture")
    check(report.off_screen((112, -12, 800, 600), screen) == "The program's window, 800 × 600 at (112, −12), ran past "
          "the edges of the 1024 × 576 screen: 24 of its 600 rows were off it.", "the edges' words")

    def run(kinds):
        samples = [tally.Sample(0.5 + 0.1 * n, 0.55 + 0.1 * n, kind, None, f"{n % 2}" if kind == "f" else "0x1")
                   for n, kind in enumerate(kinds)]
        return tally.Pass.of(shimline.FULLSCREEN, samples, 0, 10, tally.SWITCH)
    partly = run([classifying.PARTLY] * 30)
    check(partly.summary() == f"0 of 30 screen samples showed a frame being drawn (0.0 %), 0 the whole picture and "
          f"30 {tally.PARTLY_WORDS}", f"all partly: {partly.summary()!r}")
    check(report.verdict(partly) == "unseen" and "partly off the screen" in report.contradiction(partly),
          f"all partly: {report.verdict(partly)} {report.contradiction(partly)!r}")
    mixed = run([classifying.PICTURE] * 12 + [classifying.PARTLY] * 3 + [classifying.OTHER])
    check(mixed.summary() == f"0 of 16 screen samples showed a frame being drawn (0.0 %), 12 the whole picture, "
          f"3 {tally.PARTLY_WORDS} and 1 something else", f"mixed: {mixed.summary()!r}")
    check(report.verdict(mixed) == "whole" and report.pass_data(1, mixed)["counts"][classifying.PARTLY] == 3,
          f"mixed: {report.pass_data(1, mixed)}")


def frame(fill, at, size=(800, 600), scale=Image.BILINEAR):
    """The program's frame with its fill (black or white) having reached pixel at of the lower
    half, drawn at 800 x 600 and scaled to size as a library would."""
    lower = [255 if fill == "black" else 0] * (800 * 300)
    lower[:at] = [0 if fill == "black" else 255] * at
    img = Image.new("L", (800, 600), 0)
    img.paste(Image.frombytes("L", (800, 300), bytes(lower)), (0, 300))
    return img.convert("RGB").resize(size, scale) if size != (800, 600) else img.convert("RGB")


def group_fill_fronts():
    """A frame being drawn is one caught at the program's fill fronts, at the scale and place
    the picture is shown; a frame that is neither that nor the picture is something else."""
    still = picture((640, 480))
    ImageDraw.Draw(still).rectangle((0, 240, 639, 299), fill=(0, 0, 0))
    ImageDraw.Draw(still).rectangle((560, 300, 639, 479), fill=(0, 0, 0))
    backwards = frame("black", 800 * 100 + 400)
    ImageDraw.Draw(backwards).line((0, 400, 399, 400), fill=(255, 255, 255))
    ImageDraw.Draw(backwards).line((400, 400, 799, 400), fill=(0, 0, 0))
    twice = frame("black", 800 * 50)
    ImageDraw.Draw(twice).rectangle((0, 450, 799, 500), fill=(0, 0, 0))
    tinted = frame("white", 800 * 100)
    ImageDraw.Draw(tinted).rectangle((0, 550, 799, 599), fill=(0, 0, 40))
    bars = screen_with((1920, 1080), frame("black", 800 * 100), (560, 0))
    apart = frame("black", 800 * 100 + 200)  # and the next row split far from the front
    ImageDraw.Draw(apart).line((0, 401, 599, 401), fill=(0, 0, 0))
    cases = [  # name, image, blend, class
        ("black fill in a row", frame("black", 800 * 120 + 333), 0, classifying.FLICKER),
        ("black fill at a row's start", frame("black", 800 * 120), 0, classifying.FLICKER),
        ("black fill done", frame("black", 800 * 300), 0, classifying.FLICKER),
        ("white fill in a row", frame("white", 800 * 7 + 1), 0, classifying.FLICKER),
        ("white fill at its last pixel", frame("white", 800 * 300 - 1), 0, classifying.FLICKER),
        ("the whole picture", frame("white", 800 * 300), 0, classifying.PICTURE),
        ("black fill, scaled up", frame("black", 800 * 77 + 501, (1440, 1080)), 2, classifying.FLICKER),
        ("white fill, scaled up", frame("white", 800 * 200 + 99, (1024, 768)), 2, classifying.FLICKER),
        ("white fill, scaled down", frame("white", 800 * 20 + 600, (640, 480)), 2, classifying.FLICKER),
        ("black fill, as a strip shows it", classifying.thumbnail(frame("black", 800 * 150 + 80)), 1, classifying.FLICKER),
        ("the picture wrongly scaled", still, 2, classifying.OTHER),
        ("a row split the wrong way round", backwards, 0, classifying.OTHER),
        ("two fronts", twice, 0, classifying.OTHER),
        ("a colour", tinted, 0, classifying.OTHER),
        ("with bars at the sides", bars, 2, classifying.OTHER),
        ("fronts of two rows far apart", apart, 1, classifying.OTHER),
    ]
    for name, img, blend, want in cases:
        got = classifying.classify(img, 0, blend)
        check(got == want, f"{name}: {got}, want {want}")
    at_a_place = [  # on a larger screen, the picture scaled and placed: found being drawn there
        ("black fill", screen_with((1920, 1080), frame("black", 800 * 90 + 10, (1440, 1080)), (240, 0)),
         (240, 0, 1440, 1080)),
        ("white fill", screen_with((1024, 768), frame("white", 800 * 140 + 10), (112, 84), None), (112, 84, 800, 600)),
    ]
    for name, img, box in at_a_place:
        got = locate.find_picture(img)
        check(got == (classifying.FLICKER, box), f"{name}: found {got}, want {(classifying.FLICKER, box)}")
    # Every sample that one frame: no flicker is claimed; frames that change are counted as they are.
    samples = [tally.Sample.of(still, t / 10, t / 10, 2) for t in range(30)]
    p = tally.Pass.of(0x81000000, samples, 0, 3, driver="x11")
    line = report.pass_line(1, p)
    check(line == "Pass 1 (single-buffered, SDL driver x11, granted SWSURFACE|FULLSCREEN|PREALLOC): the screen "
                  "showed one unchanging frame that is not the picture (the library's scaling?), in all 30 screen "
                  f"samples. {report.SOFTWARE}", line)
    moving = [tally.Sample.of(frame("black", 800 * t), t / 10, t / 10) for t in range(1, 30)]
    p = tally.Pass.of(0x81000000, moving, 0, 3, driver="x11")
    check(not p.still() and p.count(classifying.FLICKER) == 29 and "Yet 29 of the 29" in report.pass_line(1, p),
          report.pass_line(1, p))
    dark = [tally.Sample.of(frame("black", 800 * 300), t / 10, t / 10) for t in range(30)]
    check(tally.Pass.of(0x81000000, dark, 0, 3).still(), "a black screen throughout counted as flicker")


def group_x_images():
    """X images of every TrueColor layout read as the same RGB."""
    rgb = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (0, 0, 0), (255, 255, 0)]

    def pack(bits, masks, msb, pad=0):
        words = []
        for colour in rgb:
            value = 0
            for channel, mask in zip(colour, masks):
                shift, top = (mask & -mask).bit_length() - 1, mask >> (mask & -mask).bit_length() - 1
                value |= (channel * top // 255) << shift
            words.append(value.to_bytes(bits // 8, "big" if msb else "little"))
        return b"".join(words) + bytes(pad)
    layouts = [  # bits, masks (red, green, blue), most significant byte first
        (32, (0xff0000, 0xff00, 0xff), False), (32, (0xff, 0xff00, 0xff0000), False),
        (32, (0xff0000, 0xff00, 0xff), True), (16, (0xf800, 0x7e0, 0x1f), False),
        (16, (0xf800, 0x7e0, 0x1f), True), (16, (0x7c00, 0x3e0, 0x1f), False), (16, (0x1f, 0x7e0, 0xf800), False),
        (32, (0x3ff00000, 0xffc00, 0x3ff), False),
    ]
    for bits, masks, msb in layouts:
        pad = 4  # a row's end padded
        data = pack(bits, masks, msb, pad) * 2
        got = image.from_x(data, len(rgb), 2, len(data) // 2, bits, masks, msb)
        check(list(got.getdata()) == rgb * 2, f"{bits} bits {[hex(m) for m in masks]} msb={msb}: {list(got.getdata())}")
    for bits, masks in [(8, (0, 0, 0)), (16, (0xf800, 0xfe0, 0x1f))]:
        try:
            image.from_x(bytes(64), 4, 2, 32, bits, masks)
            check(False, f"{bits} bits {masks}: read")
        except ValueError as e:
            check(f"{bits} bits a pixel" in str(e), str(e))


def group_sampler_failure():
    """What stops the sampler reaches the pass's line as its reason, not a traceback."""
    sampler = sampling.Sampler(groups.free_display(), 0)
    samples = sampler.stop()
    line = report.pass_line(1, tally.Pass.of(0x81000000, samples, 0, 1, failed=sampler.failed, why=sampler.why()))
    check(line.endswith(f": no screen samples: sampling stopped: cannot open X display {sampler.display}."), line)


def group_pointer():
    """A compositor's pointer over the picture, wherever it is, is not looked at; a frame being
    drawn, or more than a pointer, still is."""
    def arrow(img, x, y, size=24):
        draw = ImageDraw.Draw(img)
        draw.polygon([(x, y), (x, y + size), (x + size * 2 // 3, y + size * 2 // 3)], fill=(255, 255, 255),
                     outline=(0, 0, 0))
        draw.line((x, y, x + 3, y + size), fill=(90, 90, 90))
        return img
    drawn = picture((1024, 768), True)
    ImageDraw.Draw(drawn).rectangle((0, 384, 1023, 500), fill=(0, 0, 0))
    cases = {
        "at the middle, over the blended rows": (arrow(picture((1024, 768), True), 500, 370), classifying.PICTURE),
        "in the white half, at the corner": (arrow(picture((1024, 768), True), 1010, 754), classifying.PICTURE),
        "in the black half": (arrow(picture((1024, 768), True), 100, 100), classifying.PICTURE),
        "over a frame being drawn": (arrow(drawn.copy(), 100, 600), classifying.OTHER),
        "a frame being drawn": (drawn, classifying.FLICKER),
        "larger than a pointer": (arrow(picture((1024, 768), True), 100, 100, 40), classifying.OTHER),
    }
    for name, (img, want) in cases.items():
        got = classifying.classify(classifying.hide_pointer(img, 32), 0, 2)
        check(got == want, f"{name}: {got}, want {want}")
        if want == classifying.PICTURE:
            check(classifying.classify(img, 0, 2) == classifying.OTHER, f"{name}: no pointer to hide")


def group_pictures():
    """A strip and a timeline read back as what they show, from their files."""
    samples = [tally.Sample.of(picture((800, 600)), t / 10, t / 10) for t in range(20)]
    drawn = picture((800, 600))
    ImageDraw.Draw(drawn).rectangle((0, 300, 799, 400), fill=(0, 0, 0))
    samples[10] = tally.Sample.of(drawn, 1.0, 1.0)
    passes = [tally.Pass(0x80000000, samples, start=0, end=2), tally.Pass(0x80000000, samples[:3], start=0, end=2)]
    path = os.path.join(os.environ.get("ARTIFACTS", "/tmp"), "observer-strip.png")
    charts.strip(passes).save(path)
    got = readback.strip_kinds(Image.open(path).convert("RGB"))
    check(got == [[s.kind for s in passes[0].middle(8)], [classifying.PICTURE] * 3], f"strip reads back as {got}")
    crcs = [tally.Sample(n, n, kind, None) for n, kind in
            enumerate([classifying.PICTURE, classifying.FLICKER, classifying.FLICKER, classifying.OTHER, classifying.PICTURE])]
    tl = [tally.Pass(1, crcs, tally.REFRESHES, start=0, end=5, refresh=10.0)]
    path = os.path.join(os.environ.get("ARTIFACTS", "/tmp"), "observer-timeline.png")
    charts.timeline(tl).save(path)
    got = readback.timeline_kinds(Image.open(path).convert("RGB"))
    check(got == [[s.kind for s in crcs]], f"timeline reads back as {got}")
    # One width whatever the pass's length, nothing cut off at the right edge; refreshes shown
    # again drawn apart but read as their kind; a pass with nothing counted still shows its refreshes.
    again = tally.Pass(1, crcs, tally.REFRESHES, start=0, end=5, refresh=10.0, again=frozenset({2}))
    uncounted = tally.Pass(1, [], tally.REFRESHES, start=0, end=40, refresh=10.0, refreshes=41)
    long = tally.Pass(1, crcs, tally.REFRESHES, start=0, end=90, refresh=10.0)
    pictures = {name: charts.timeline(passes, "vkms display in an amd64 virtual machine")
                for name, passes in (("short", tl), ("again", [again]), ("uncounted", [uncounted]), ("long", [long]))}
    widths = {img.width for img in pictures.values()}
    check(len(widths) == 1, f"timelines {widths} pixels wide")
    for name, img in pictures.items():
        edge = img.crop((img.width - charts.MARGIN // 2, 0, img.width, img.height))
        check(edge.getcolors(1) == [(edge.width * edge.height, image.PAPER)], f"{name}: drawn up to the right edge")
    check(readback.timeline_kinds(pictures["again"]) == [[s.kind for s in crcs]], "a frame shown again read as another")
    middle = charts.MARGIN + charts.LABEL + charts.HEAD + charts.TIMELINE_HEIGHT // 2
    row = {pictures["again"].getpixel((x, middle)) for x in range(pictures["again"].width)}
    check(charts.AGAIN_COLOURS[classifying.FLICKER] in row and charts.TIMELINE_COLOURS[classifying.FLICKER] in row,
          "a frame shown again drawn as a new one")
    empty = pictures["uncounted"]
    check(readback.timeline_kinds(empty) == [[]] and charts.UNCOUNTED_INK in
          {empty.getpixel((x, middle)) for x in range(empty.width)}, "a pass with nothing counted drawn empty")


def x_run(elsewhere=False):
    """A synthetic run on the X display as observe() leaves it: per pass its Pass and its entry
    for the record. Pass 1 opens on the mode change's black screen and catches frames being
    drawn; a desktop's words throughout; with elsewhere, SDL drew where the display is not
    watched and the program died of SIGSEGV on its way out."""
    grant = shimline.Grant(0x80000000, "x11", (1, 2, 78), (shimline.Layer("sdl2-compat", (2, 32, 74), "x11"),
                                                           shimline.Layer("SDL", (3, 4, 18), "x11")))
    drawn = picture((800, 600))
    ImageDraw.Draw(drawn).rectangle((0, 300, 799, 420), fill=(0, 0, 0))
    black = Image.new("RGB", (800, 600))
    lines, grants, observed = [], [], []
    for n, begin in enumerate((10.0, 20.0), 1):
        lines += [[begin - 4 + i, text] for i, text in enumerate(PASS1)]
        grants.append([begin, "800x600x32 asked=0x80000001 granted=0x80000000 driver=x11 version=1.2.78 "
                              "sdl2=2.32.74/x11 sdl3=3.4.18/x11"])
        lines.append([begin + 5, RATE])
        if elsewhere:
            observed.append(xrecord.observed(grant._replace(driver="dummy"), 59.9, begin, begin + 5, why="nowhere"))
            continue
        shots = [black] + [drawn if n == 1 and t % 3 == 0 else picture((800, 600)) for t in range(1, 40)]
        taken = [tally.Sample.of(img, begin + t / 8, begin + t / 8 + 0.01, box=(112, 84, 800, 600))
                 for t, img in enumerate(shots)]
        observed.append(xrecord.observed(grant, 59.9, begin, begin + 5, taken, 2, "the X server refused them (x)",
                                         "", {"number": 0, "screens": 1, "size": [1024, 768], "found_on": {"0": 39}}))
    record = xrecord.XRecord.of(-11 if elsewhere else 0, lines, grants, ":57", "amd64", [e for _, e in observed],
                                "SDL drew into memory only" if elsewhere else "", "On this Wayland desktop (w)...",
                                "libdecor's part.")
    return record, [p for p, _ in observed]


def group_x_record():
    """An X run's record kept and replayed: the same report lines, the same strip (its
    thumbnails kept, the others not), the same data; through both replaying commands. A record
    of another version or kind, or not whole, is refused in one line."""
    with tempfile.TemporaryDirectory() as tmp:
        for drew_elsewhere in (False, True):
            record, passes = x_run(drew_elsewhere)
            path, live, again = (os.path.join(tmp, f"{drew_elsewhere}{name}") for name in (".json", "-live.png", ".png"))
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                xrecord.show(record, passes, live, out)
                check(cache.keep_record(record, path), "the record not kept")
            said = record.report_lines(passes)
            want = said + ([] if drew_elsewhere else [f"{charts.STRIP_LINE}: {again}"])
            check(out.getvalue().splitlines() == said + ([] if drew_elsewhere else [f"{charts.STRIP_LINE}: {live}"])
                  + [f"{report.RECORD_LINE}: {path}"], out.getvalue())
            check(os.listdir(tmp).count(os.path.basename(path) + ".part") == 0, "the record's part left behind")
            kept = json.load(open(path))
            check(all(sum(s[5] is not None for s in e["samples"] or []) <= charts.STRIP_FRAMES for e in kept["passes"]),
                  "the record keeps more thumbnails than its strip shows")
            data = os.path.join(tmp, "data.json")
            for command in (["harness.x11", "--replay", path, "--picture"],
                            ["harness.console", "--replay", path, "--timeline"]):
                done = subprocess.run([sys.executable, "-m", *command, again, "--json", data], cwd=ROOT,
                                      capture_output=True, text=True, timeout=60)
                check(done.returncode == 0 and done.stderr == "" and done.stdout.splitlines() == want,
                      f"{command[0]} replayed {done.stdout!r} {done.stderr!r}, want {want}")
                check(json.load(open(data)) == json.loads(json.dumps(record.data(passes, None))), "the replay's data")
                if not drew_elsewhere:
                    pixels = [list(Image.open(f).convert("RGB").getdata()) for f in (again, live)]
                    check(pixels[0] == pixels[1], f"{command[0]}: the strip differs from the run's")
                    os.remove(again)
            if drew_elsewhere:
                check(not os.path.exists(again) and want[0].startswith("flicker_test was killed by SIGSEGV")
                      and want[1] == "libdecor's part." and want[-1] == "No report of what the screen showed: "
                      "SDL drew into memory only.", want)
            else:
                got = xrecord.XRecord.load(path).passes()
                check([(p.skipped, p.failed, [s.kind for s in p.samples]) for p in got]
                      == [(p.skipped, p.failed, [s.kind for s in p.samples]) for p in passes]
                      and passes[0].skipped == (1, 0) and passes[0].count(classifying.FLICKER) == 13
                      and {s.box for s in got[0].samples} == {(112, 84, 800, 600)}, "the replayed passes differ")
                check(got[0].layers == passes[0].layers and "sdl12-compat 1.2.78 on sdl2-compat 2.32.74 on SDL "
                      "3.4.18, SDL driver x11" in want[0], f"the layers replayed: {got[0].layers}, {want[0]!r}")
                # A record made before the layers were named replays without them.
                older = os.path.join(tmp, "older.json")
                with open(older, "w") as f:
                    json.dump({**kept, "passes": [{k: v for k, v in e.items() if k != "layers"}
                                                  for e in kept["passes"]]}, f)
                done = subprocess.run([sys.executable, "-m", "harness.x11", "--replay", older], cwd=ROOT,
                                      capture_output=True, text=True, timeout=60)
                check(done.returncode == 0 and ", sdl12-compat 1.2.78, SDL driver x11" in done.stdout,
                      f"the older record replayed {done.stdout!r} {done.stderr!r}")
        for name, change, want in [
                ("old", {"version": 0}, "an X record of version 0, which this harness does not read"),
                ("unknown", {"kind": "wayland"}, "a record of kind 'wayland', which neither"),
                ("partial", {"passes": [{"granted": 0}]}, "not a whole X record: it has no pass 1's driver")]:
            broken = os.path.join(tmp, f"{name}.json")
            with open(broken, "w") as f:
                json.dump({**kept, **change}, f)
            for command in ("harness.x11", "harness.console"):
                done = subprocess.run([sys.executable, "-m", command, "--replay", broken], cwd=ROOT,
                                      capture_output=True, text=True, timeout=60)
                check(done.returncode == 2 and done.stdout == "" and done.stderr.count("\n") == 1
                      and done.stderr.startswith(f"replaying {broken}: {want}"), f"{name}, {command}: {done!r}")
        # The run's record where it cannot be written: said in one line, and no part left.
        err = io.StringIO()
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()) as out:
            kept_in = cache.keep_record(record, os.path.join(tmp, "missing", "x11-strip.json"))
        check(not kept_in and out.getvalue() == "" and err.getvalue().count("\n") == 1
              and err.getvalue().startswith("keeping the run's record in "), err.getvalue())


def group_window_samples():
    """Where only the program's window was captured, every count says window samples, in the
    line, the JSON and a kept record's replay; a record kept before the unit was said is of
    screen samples. The desktop's words say what was sampled, the compositor's output or the window."""
    grant = shimline.Grant(0x80000000, "x11", (1, 2, 15))
    drawn = picture((800, 600))
    ImageDraw.Draw(drawn).rectangle((0, 300, 799, 420), fill=(0, 0, 0))
    taken = [tally.Sample.of(Image.new("RGB", (800, 600)), 10.01, 10.02)] + \
        [tally.Sample.of(drawn if t % 4 == 0 else picture((800, 600)), 10 + t / 8, 10 + t / 8 + 0.01, box=(0, 0, 800, 600))
         for t in range(1, 30)]
    p, entry = xrecord.observed(grant, 59.9, 10, 15, taken, unit=tally.WINDOW)
    line = report.pass_line(1, p)
    check(": 7 of 29 window samples showed a frame being drawn (24.1 %). The first window sample, the mode change, "
          "is not counted." in line and "screen sample" not in line, line)
    check(report.pass_data(1, p)["unit"] == tally.WINDOW, "the JSON's unit")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "x11-strip.json")
        record = xrecord.XRecord.of(0, [], [], ":1", "amd64", [entry], "", "", "")
        check(cache.keep_record(record, path), "the record not kept")
        again = xrecord.XRecord.load(path).passes()[0]
        check(report.pass_line(1, again) == line, f"replayed: {report.pass_line(1, again)!r}")
        del record["passes"][0]["unit"]
        check(cache.keep_record(record, path), "the old record not kept")
        old = report.pass_line(1, xrecord.XRecord.load(path).passes()[0])
        check(": 7 of 29 screen samples showed" in old, f"a record without a unit: {old!r}")
    still = tally.Pass.of(0x80000000, [tally.Sample.of(drawn, t, t + 0.01) for t in range(5)], 0, 5, unit=tally.WINDOW)
    check(still.still() and not still.count(classifying.FLICKER), "an unchanging window counted as frames being drawn")
    env = {"DISPLAY": ":1", "WAYLAND_DISPLAY": "wayland-1"}
    output = shown_by.sampled("weston", ":0")
    for driver, out, want, unwanted in [
            ("x11", "", ["(Xwayland)", "the samples are window samples", "not what the compositor put on the screen"],
             ["screen sample"]),
            ("x11", output, ["(Xwayland); each screen sample is weston's output as it composed it, its window on the "
                             "X display :0."], ["window sample"]),
            ("wayland", "", ["cannot read the compositor's output here, so the screen was not sampled"], ["sample is"]),
            ("wayland", output, ["through SDL2's Wayland driver; each screen sample is weston's output"],
             ["not sampled"])]:
        said = elsewhere.desktop(driver, env, "SDL 1.2.15", out)
        check(all(w in said for w in want) and not any(u in said for u in unwanted), f"{driver}, {out!r}: {said!r}")


def group_compositor_shown():
    """Where the compositor showed the picture, against the program's 800 x 600 and its output."""
    output = (1024, 768)
    cases = [
        ([(0, 0, 1024, 768)] * 3, "at 1024 × 768, scaled ×1.28 from the program's 800 × 600, filling its 1024 × 768 output"),
        ([(0, 0, 800, 600), (0, 0, 800, 600), (0, 0, 1024, 768)],
         "at 800 × 600, at the program's own size, in its 1024 × 768 output, with the rest of the output around it"),
        ([(0, 0, 1024, 600)], "at 1024 × 600, stretched from the program's 800 × 600 (×1.28 across, ×1.00 down)"),
        ([None, None], ""),
    ]
    for boxes, want in cases:
        said = shown_by.shown("weston", output, boxes)
        check(want in said and (said == "") == (want == ""), f"{boxes}: {said!r}, want {want!r}")


class PictureWindow:
    """The program's picture in an 800 x 600 X window at the top left of display, as an X client
    shows it: override-redirect, so that no window manager frames or moves it. With pointer_at,
    the pointer of the X server it names is moved to the bottom right corner first, off the
    picture (a compositor draws its pointer where that one is)."""

    def __init__(self, display, pointer_at=None):
        import ctypes
        V, UL, I, UI = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint

        class Attributes(ctypes.Structure):
            _fields_ = [("background_pixmap", UL), ("background_pixel", UL), ("border_pixmap", UL),
                        ("border_pixel", UL), ("bit_gravity", I), ("win_gravity", I), ("backing_store", I),
                        ("backing_planes", UL), ("backing_pixel", UL), ("save_under", I), ("event_mask", ctypes.c_long),
                        ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", I), ("colormap", UL),
                        ("cursor", UL)]
        x = self.x = xlib._xlib()
        x.XCreateWindow.restype, x.XCreateWindow.argtypes = UL, [V, UL, I, I, UI, UI, UI, I, UI, V, UL, V]
        x.XCreatePixmap.restype, x.XCreatePixmap.argtypes = UL, [V, UL, UI, UI, UI]
        x.XDefaultGC.restype, x.XDefaultGC.argtypes = V, [V, I]
        x.XDefaultDepth.argtypes, x.XSetForeground.argtypes = [V, I], [V, V, UL]
        x.XFillRectangle.argtypes, x.XMapWindow.argtypes = [V, UL, V, I, I, UI, UI], [V, UL]
        x.XWarpPointer.argtypes = [V, UL, UL, I, I, UI, UI, I, I]
        if pointer_at:
            outer = x.XOpenDisplay(pointer_at.encode())
            groups.require(outer, f"cannot open {pointer_at}")
            x.XWarpPointer(outer, 0, x.XRootWindow(outer, 0), 0, 0, 0, 0, x.XDisplayWidth(outer, 0) - 1,
                           x.XDisplayHeight(outer, 0) - 1)
            x.XCloseDisplay(outer)
        self.display = x.XOpenDisplay(display.encode())
        groups.require(self.display, f"cannot open {display}")
        root, gc = x.XRootWindow(self.display, 0), x.XDefaultGC(self.display, 0)
        pixmap = x.XCreatePixmap(self.display, root, 800, 600, x.XDefaultDepth(self.display, 0))
        for colour, y in ((0, 0), (0xFFFFFF, 300)):
            x.XSetForeground(self.display, gc, colour)
            x.XFillRectangle(self.display, pixmap, gc, 0, y, 800, 300)
        attributes = Attributes(background_pixmap=pixmap, override_redirect=1)
        window = x.XCreateWindow(self.display, root, 0, 0, 800, 600, 0, 0, 1, None, 1 | 1 << 9, ctypes.byref(attributes))
        x.XMapWindow(self.display, window)
        x.XSync(self.display, 0)

    def close(self):
        self.x.XCloseDisplay(self.display)


def sampled_for(road, driver, seconds=1.5):
    sampler = road.sampler(driver, 0.1)
    threading.Event().wait(seconds)
    return sampler, sampler.stop()


def group_compositor_output():
    """On the suite's weston, a picture shown through Xwayland is sampled where weston composed
    it, its output window on the outer X server, for the X road and SDL2's Wayland driver alike,
    as screen samples that say where weston showed it; where weston's socket is not reached
    (named through a link, or served by a process that draws on no X server), the program's
    window is sampled as window samples."""
    from harness.desktop import wayland
    if wayland.missing():
        raise groups.Skip(wayland.missing())
    with wayland.desktop() as desk, tempfile.TemporaryDirectory() as tmp:
        shown = PictureWindow(desk.display, desk.outer)
        try:
            env = desk.env()
            # Until weston has mapped and composed it (weston 16 takes more than a second at times).
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                _, first = sampled_for(compositor.Road(env), "x11", 0.3)
                if first and first[-1].kind == classifying.PICTURE:
                    break
            for driver in ("x11", "wayland"):
                road = compositor.Road(env)
                check(road.output(driver) == compositor.Output("weston", desk.outer), f"{driver}: {road.output(driver)}")
                sampler, samples = sampled_for(road, driver)
                check(sampler.unit == tally.SAMPLES and len(samples) >= 5
                      and all(s.kind == classifying.PICTURE and s.box == (0, 0, 800, 600) for s in samples),
                      f"{driver}: {sampler.unit}, {[(s.kind, s.box) for s in samples]}, {sampler.why()}")
                check(sampler.place() == "weston showed the picture at 800 × 600, at the program's own size, in its "
                      "1024 × 768 output, with the rest of the output around it.", sampler.place())
            check(compositor.Road(env).output("dummy") is None, "an output read for SDL's dummy driver")
            link = os.path.join(tmp, "link")
            os.symlink(os.path.join(desk.runtime, desk.wayland_display), link)
            served = os.path.join(tmp, "served")
            server = subprocess.Popen([sys.executable, "-c", "import socket, sys, time; s = socket.socket(socket.AF_UNIX); "
                                       "s.bind(sys.argv[1]); s.listen(); print(flush=True); time.sleep(60)", served],
                                      env={"PATH": os.environ["PATH"]}, stdout=subprocess.PIPE)
            try:
                server.stdout.readline()
                for name, path in (("a link to weston's socket", link), ("a socket served without DISPLAY", served)):
                    road = compositor.Road(dict(env, WAYLAND_DISPLAY=path))
                    check(road.output("x11") is None and road.sampled("x11") == "", f"{name}: {road.output('x11')}")
                    sampler, samples = sampled_for(road, "x11")
                    check(sampler.unit == tally.WINDOW and samples and all(s.kind == classifying.PICTURE for s in samples),
                          f"{name}: {sampler.unit}, {[s.kind for s in samples]}")
                    p, _ = xrecord.observed(shimline.Grant(0x80000000, "x11", (1, 2, 15)), 60.0, 0, samples[-1].done + 1,
                                            samples, unit=sampler.unit)
                    check(" window samples showed a frame being drawn" in report.pass_line(1, p), report.pass_line(1, p))
            finally:
                server.kill()
                server.wait()
            produced = os.path.join(os.environ.get("ARTIFACTS", tmp), "compositor-output.png")
            desk.grab().save(produced)
            print(f"weston's output mid-run: {produced}")
        finally:
            shown.close()


def group_compositor_screencopy():
    """On the suite's sway, a picture shown through Xwayland is sampled through wlroots'
    screencopy protocol, a run of grim a sample, as screen samples that say where sway showed
    it. As root, grim runs as sway's own user, and a grim other users could change is not run."""
    from harness.desktop import sway
    if sway.missing():
        raise groups.Skip(sway.missing())
    with sway.desktop() as desk, tempfile.TemporaryDirectory() as tmp:
        shown = PictureWindow(desk.display)
        try:
            threading.Event().wait(1)  # sway maps and composes it
            env = dict(desk.env(), PATH="/usr/bin:/bin")
            for driver in ("x11", "wayland"):
                road = compositor.Road(env)
                out = road.output(driver)
                check(out is not None and out[:2] == ("sway", ""), f"{driver}: {out}")
                sampler, samples = sampled_for(road, driver)
                check(sampler.unit == tally.SAMPLES and len(samples) >= 5
                      and all(s.kind == classifying.PICTURE and s.box == (0, 0, 800, 600) for s in samples),
                      f"{driver}: {sampler.unit}, {[(s.kind, s.box) for s in samples]}, {sampler.why()}")
                check(sampler.place() == "sway showed the picture at 800 × 600, at the program's own size, in its "
                      "1024 × 768 output, with the rest of the output around it.", sampler.place())
                check(road.sampled(driver) == "each screen sample is sway's output as it composed it, read through "
                      "its screencopy protocol (grim)", road.sampled(driver))
            if os.geteuid() == 0:
                # A grim that captures only when run as sway's user, in a directory of root's, and
                # the same one where any user may change it.
                uid = pwd.getpwnam(desk.user).pw_uid
                os.chmod(tmp, 0o755)  # for that user to reach it
                for name, mode, wanted in (("root's", 0o755, True), ("writable by others", 0o777, False)):
                    bin_dir = os.path.join(tmp, "open" if wanted is False else "own")
                    os.mkdir(bin_dir, 0o755)
                    fake = os.path.join(bin_dir, "grim")
                    with open(fake, "w") as f:
                        f.write(f'#!/bin/sh\n[ "$(id -u)" = {uid} ] || {{ echo "run as $(id -u)" >&2; exit 1; }}\n'
                                'exec /usr/bin/grim "$@"\n')
                    os.chmod(fake, mode)
                    road = compositor.Road(dict(env, PATH=bin_dir))
                    check((road.output("x11") is not None) == wanted,
                          f"a grim {name}: {'not used' if wanted else 'used'} ({road.output('x11')})")
            produced = os.path.join(os.environ.get("ARTIFACTS", tmp), "compositor-screencopy.png")
            compositor.Grim.of(env, compositor._peer(env)).take().save(produced)
            print(f"sway's output mid-run: {produced}")
        finally:
            shown.close()


def group_kmsdrm():
    """SDL2's KMSDRM driver copies a software surface into buffers it flips: the blank screen its
    mode change leaves until the first copy is not counted, on any surface, and one after the
    first copy is; the report says what such a grant means."""
    blank = blank_crc()

    def passes(granted, driver, pass1):
        rec = on_vkms(record(pass1, [WHOLE] * 45, switching=[blank] * 3), blank)
        for grant in rec["grants"]:
            grant[1] = re.sub(r"granted=\S+ driver=\S+", f"granted={granted} driver={driver}", grant[1])
        return rec.passes()
    copied = passes("0x81000000", "KMSDRM", [WHOLE] * 45)
    check([p.count(classifying.FLICKER) for p in copied] == [0, 0], f"mode change counted: {[p.summary() for p in copied]}")
    line = report.pass_line(1, copied[0])
    check(report.FLIPPED in line and "Yet" not in line, line)
    drawn = passes("0x80000001", "fbcon", [WHOLE] * 45)[0]
    check(drawn.count(classifying.FLICKER) == 0 and drawn.skipped[0] == 3,
          f"a hardware surface's blank screen before its first frame: {drawn.summary()}")
    late = passes("0x81000000", "KMSDRM", [WHOLE] * 20 + [blank] + [WHOLE] * 24)[0]
    check(late.count(classifying.FLICKER) == 1 and "does not show each frame whole" in report.pass_line(1, late),
          report.pass_line(1, late))
    check(report.meaning(0x81000000, "fbcon") == report.SOFTWARE, "a copied surface on fbcon said to be flipped")


if __name__ == "__main__":
    sys.exit(groups.main(groups.of(globals()), sys.argv))
