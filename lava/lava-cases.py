#!/usr/bin/python3
# SPDX-License-Identifier: Zlib
"""flicker-test-report's JSON report as LAVA test cases, through lava-test-case:
  report                          flicker-test-report's own exit status
  screen-watched                  whether the screen could be watched at all: skip where this
                                  board cannot be (no debugfs, no display pipe with CRCs, not
                                  root), fail where it could but was not
  passN-BUFFERING-VERDICT         per pass: pass where the verdict agrees with what SDL granted,
                                  fail where it does not, skip without a verdict
  passN-BUFFERING-COUNT           its picture, flicker and other counts, its refreshes and its
                                  frames per second, as measurements
  console-back                    whether the display showed the console again after the
                                  program: skip where the report does not say
  program-exit                    flicker_test's exit status
Each pass's cases are a test set, passN-BUFFERING (lava-test-set). A skip's reason is printed
on the line before it, in the job's log: LAVA's cases have no field for it.

  python3 lava/lava-cases.py REPORT.json STATUS"""
import json
import subprocess
import sys


# Why the console observer could not watch, where the board itself lacks what it needs (its
# Unavailable messages in harness/guest): the case is skipped, as labs skip a display test on a
# board without the feature. Anything else kept it from watching a board that could be.
CANNOT_WATCH = ("debugfs is not mounted", "offers frame CRCs", "can only be read as root")


def cases(data, status):
    """(set, name, result, measurement, units, reason) for a report (None where there is none)
    and flicker-test-report's exit status: set the pass's test set or None, reason a skip's."""
    found = [(None, "report", "pass" if status == 0 else "fail", status, "status", None)]
    if data is None:
        return found
    why = data.get("unavailable")
    watched = "skip" if why and any(text in why for text in CANNOT_WATCH) else "fail" if why else "pass"
    found.append((None, "screen-watched", watched, None, None, why))
    for p in data["passes"]:
        name = f"pass{p['pass']}-{p['buffering']}"
        result = {True: "pass", False: "fail"}.get(p["agrees"], "skip")
        reason = (p.get("why") or f"the verdict is {p['verdict'] or 'none'}") if result == "skip" else None
        found.append((name, f"{name}-{p['verdict'] or 'none'}", result, None, None, reason))
        for count, value in p["counts"].items():
            found.append((name, f"{name}-{count}", "pass", value, p["unit"], None))
        if p.get("refreshes") is not None:
            found.append((name, f"{name}-refreshes", "pass", p["refreshes"], "refreshes", None))
        if p.get("frames_per_second") is not None:
            found.append((name, f"{name}-frames-per-second", "pass", p["frames_per_second"], "fps", None))
    back = data.get("console_back")
    if back:
        found.append((None, "console-back", "pass" if back.get("came_back") else "fail", None, None, None))
    else:
        found.append((None, "console-back", "skip", None, None, "the report does not say what the display showed "
                      "after the program"))
    program = data.get("program_status")
    found.append((None, "program-exit", "pass" if program == 0 else "fail", program, "status", None))
    return found


def lava(command):
    return subprocess.run(command).returncode == 0


def main(argv):
    if len(argv) != 2 or not argv[1].lstrip("-").isdigit():
        print("usage: lava-cases.py REPORT.json STATUS", file=sys.stderr)
        return 2
    try:
        with open(argv[0]) as f:
            data = json.load(f)
        why = None
    except (OSError, ValueError) as e:
        data, why = None, f"no report in {argv[0]}: {e}"
    opened = None
    for test_set, name, result, measurement, units, reason in cases(data, int(argv[1])) + [(None,) * 6]:
        if test_set != opened:
            if (opened and not lava(["lava-test-set", "stop"])
                    or test_set and not lava(["lava-test-set", "start", test_set])):
                print(f"lava-cases: lava-test-set for {test_set or opened} failed", file=sys.stderr)
                return 1
            opened = test_set
        if name is None:
            break
        if result != "pass" and reason:
            print(f"lava-cases: {name} {result}: {reason}", flush=True)
        command = ["lava-test-case", name, "--result", result]
        if measurement is not None:
            command += ["--measurement", str(measurement), "--units", units]
        if not lava(command):
            print(f"lava-cases: lava-test-case {name} failed", file=sys.stderr)
            return 1
    if why:
        print(f"lava-cases: {why}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
