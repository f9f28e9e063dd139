#!/usr/bin/python3
# SPDX-License-Identifier: Zlib
"""flicker-test-report's JSON report as LAVA test cases, through lava-test-case:
  report                          flicker-test-report's own exit status
  screen-watched                  whether the screen could be watched at all
  passN-BUFFERING-VERDICT         per pass: pass where the verdict agrees with what SDL granted,
                                  fail where it does not, skip without a verdict
  passN-BUFFERING-COUNT           its picture, flicker and other counts, its refreshes and its
                                  frames per second, as measurements
  program-exit                    flicker_test's exit status

  python3 lava/lava-cases.py REPORT.json STATUS"""
import json
import subprocess
import sys


def cases(data, status):
    """(name, result, measurement, units) for a report (None where there is none) and
    flicker-test-report's exit status."""
    found = [("report", "pass" if status == 0 else "fail", status, "status")]
    if data is None:
        return found
    found.append(("screen-watched", "fail" if data.get("unavailable") else "pass", None, None))
    for p in data["passes"]:
        name = f"pass{p['pass']}-{p['buffering']}"
        result = {True: "pass", False: "fail"}.get(p["agrees"], "skip")
        found.append((f"{name}-{p['verdict'] or 'none'}", result, None, None))
        for count, value in p["counts"].items():
            found.append((f"{name}-{count}", "pass", value, p["unit"]))
        if p.get("refreshes") is not None:
            found.append((f"{name}-refreshes", "pass", p["refreshes"], "refreshes"))
        if p.get("frames_per_second") is not None:
            found.append((f"{name}-frames-per-second", "pass", p["frames_per_second"], "fps"))
    program = data.get("program_status")
    found.append(("program-exit", "pass" if program == 0 else "fail", program, "status"))
    return found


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
    for name, result, measurement, units in cases(data, int(argv[1])):
        command = ["lava-test-case", name, "--result", result]
        if measurement is not None:
            command += ["--measurement", str(measurement), "--units", units]
        if subprocess.run(command).returncode != 0:
            print(f"lava-cases: lava-test-case {name} failed", file=sys.stderr)
            return 1
    if why:
        print(f"lava-cases: {why}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
