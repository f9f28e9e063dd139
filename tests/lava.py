#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""The LAVA files: the report turned into test cases (lava/lava-cases.py, with a stand-in
lava-test-case), and scripts/lava.sh's job on the QEMU device, read from the cases it recorded
rather than from LAVA's own verdict (which passes a job whose cases failed).

    lava.py cases|qemu

qemu needs root (or sudo), installs lava-dispatcher where it is missing, and builds in
FLICKER_BUILD_DIR."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness.judge import classifying, tally  # noqa: E402
from harness.judge.report import run_data  # noqa: E402
import groups  # noqa: E402

CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
check = groups.check


def a_pass(number, buffering, verdict, agrees, flicker):
    return {"pass": number, "buffering": buffering, "driver": "fbcon", "granted": "HWSURFACE|FULLSCREEN",
            "library": "1.2.15", "unit": "refreshes", "samples": 50,
            "counts": {"picture": 50 - flicker, "flicker": flicker, "other": 0}, "refreshes": 50,
            "refresh_hz": 10.0, "composed": 50, "frames_per_second": 12.5, "prediction": "can-flicker",
            "verdict": verdict, "agrees": agrees, "why": None, "line": ""}


def lava_cases(report, status):
    """(exit status, stderr, [(name, result, measurement, units)]) of lava-cases.py on report
    (a dict, or None for no file), through a lava-test-case that records its arguments."""
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "cases")
        stand_in = os.path.join(tmp, "lava-test-case")
        with open(stand_in, "w") as f:
            f.write(f'#!/bin/sh\necho "$*" >> {log}\n')
        os.chmod(stand_in, 0o755)
        path = os.path.join(tmp, "report.json")
        if report is not None:
            with open(path, "w") as f:
                json.dump(report, f)
        done = subprocess.run([sys.executable, os.path.join(CHECKOUT, "lava", "lava-cases.py"), path, str(status)],
                              env=dict(os.environ, PATH=f"{tmp}:{os.environ['PATH']}"), capture_output=True,
                              text=True, timeout=60)
        recorded = []
        if os.path.exists(log):
            for line in open(log):
                words = line.split()
                named = dict(zip(words[1::2], words[2::2]))
                recorded.append((words[0], named["--result"], named.get("--measurement"), named.get("--units")))
    return done.returncode, done.stderr, recorded


def group_cases():
    report = {"version": 1, "observer": "console", "program_status": 0, "unavailable": None, "notes": [],
              "passes": [a_pass(1, "single", "caught", True, 7), a_pass(2, "double", "caught", False, 3)]}
    status, _, cases = lava_cases(report, 1)
    by_name = {name: (result, measurement, units) for name, result, measurement, units in cases}
    for name, expected in [("report", ("fail", "1", "status")), ("screen-watched", ("pass", None, None)),
                           ("pass1-single-caught", ("pass", None, None)),
                           ("pass1-single-flicker", ("pass", "7", "refreshes")),
                           ("pass2-double-caught", ("fail", None, None)),
                           ("pass2-double-picture", ("pass", "47", "refreshes")),
                           ("pass2-double-refreshes", ("pass", "50", "refreshes")),
                           ("pass2-double-frames-per-second", ("pass", "12.5", "fps")),
                           ("program-exit", ("pass", "0", "status"))]:
        check(by_name.get(name) == expected, f"{name}: {by_name.get(name)}, not {expected}; all: {cases}")
    check(status == 0, f"lava-cases.py exited {status} on a report")
    # No verdict, as the report gives none: too few frames of the program, or none seen. Neither
    # passed nor failed.
    few = [tally.Sample(n, n, classifying.PICTURE if n < 3 else classifying.OTHER, None, "0x1") for n in range(40)]
    unjudged = run_data("console", 0, [tally.Pass(0x80000001, few, tally.REFRESHES, "fbcon"),
                                              tally.Pass(0xc0000001, [], tally.REFRESHES, "fbcon", why="no CRCs")])
    _, _, cases = lava_cases(unjudged, 0)
    for name in ("pass1-single-too-few", "pass2-double-unseen"):
        check((name, "skip", None, None) in cases, f"a pass without a verdict: {name} not skipped in {cases}")
    # The screen not watched: the program's exit still recorded.
    _, _, cases = lava_cases(dict(report, passes=[], unavailable="no CRCs here", program_status=3), 0)
    check([c[:2] for c in cases] == [("report", "pass"), ("screen-watched", "fail"), ("program-exit", "fail")],
          f"an unwatched run: {cases}")
    # No report at all: its case fails, and the script says why.
    status, stderr, cases = lava_cases(None, 2)
    check(cases == [("report", "fail", "2", "status")] and status == 1 and "no report" in stderr,
          f"no report: status {status}, {stderr!r}, {cases}")


def measured(cases, name):
    """A case's measurement (LAVA records them as decimals), or None."""
    shown = cases.get(name, [])
    return float(shown[1]) if len(shown) > 1 else None


def group_qemu():
    # Bounded below the test's own limit, so that what it said is still reported.
    done = subprocess.run([os.path.join(CHECKOUT, "scripts", "lava.sh")], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=1150)
    if done.returncode == groups.SKIP:  # no lava-dispatcher in this release's archive
        print(done.stderr.strip().splitlines()[-1], file=sys.stderr)
        sys.exit(groups.SKIP)  # also under CI: no machine here can have it
    cases = {}
    for line in done.stdout.splitlines():
        words = line.split()
        cases[words[0]] = words[1:]
    said = f"lava.sh exited {done.returncode}; its cases: {done.stdout!r}; its errors end: {done.stderr[-2000:]}"
    check(cases.get("install", [""])[0] == "pass", f"the packages were not installed: {said}")
    check(cases.get("pass1-single-caught", [""])[0] == "pass", f"pass 1 was not caught being drawn: {said}")
    check(cases.get("pass2-double-whole", [""])[0] == "pass", f"pass 2 was not whole: {said}")
    check(measured(cases, "pass2-double-flicker") == 0, f"pass 2 was caught being drawn: {said}")
    refreshes = measured(cases, "pass2-double-refreshes")
    check(refreshes is not None and refreshes >= 40, f"pass 2 over {refreshes} refreshes, not 40 or more: {said}")
    check(cases.get("program-exit", [""])[0] == "pass" and measured(cases, "program-exit") == 0,
          f"the program's exit: {said}")
    check(done.returncode == 0, said)


if __name__ == "__main__":
    sys.exit(groups.main(groups.of(globals()), sys.argv))
