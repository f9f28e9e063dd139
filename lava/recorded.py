# SPDX-License-Identifier: Zlib
"""The test cases a lava-run job recorded, from its log (lava-run's standard output, one YAML
flow mapping a line), one a line: NAME RESULT [MEASUREMENT UNITS]. LAVA's own cases (its actions,
the job) are left out: its result.yaml says the job passed even where a case failed.
Exits 1 where none was recorded, or one failed.

  python3 lava/recorded.py LOG"""
import sys

import yaml  # python3-yaml, which lava-dispatcher depends on


def cases(lines):
    """The recorded cases of the test definitions, as dicts with case, result, and measurement
    and units where given."""
    found = []
    for line in lines:
        if '"lvl": "results"' not in line:  # the console's lines, the bulk of it, are not read
            continue
        try:
            entry = yaml.safe_load(line)
        except yaml.YAMLError:
            continue
        msg = entry.get("msg") if isinstance(entry, dict) else None
        if isinstance(msg, dict) and msg.get("definition") != "lava":
            found.append(msg)
    return found


def main(argv):
    if len(argv) != 1:
        print("usage: python3 lava/recorded.py LOG", file=sys.stderr)
        return 2
    try:
        with open(argv[0]) as f:
            found = cases(f)
    except OSError as e:
        print(f"the job's cases: {e}", file=sys.stderr)
        return 1
    for case in found:
        shown = [case["case"], case["result"]]
        if "measurement" in case:
            shown += [str(case["measurement"]), case.get("units", "")]
        print(" ".join(shown).rstrip())
    if not found:
        print(f"the job's cases: none recorded in {argv[0]}", file=sys.stderr)
        return 1
    failed = [case["case"] for case in found if case["result"] == "fail"]
    if failed:
        print(f"the job's cases: {', '.join(failed)} failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
