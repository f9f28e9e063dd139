# SPDX-License-Identifier: Zlib
"""The program's ten lines, and a whole run of it checked: what the end-to-end tests and the
package's test share."""
import re

from groups import MSG1, MSG2, check
from harness.judge.report import VERDICT_MIN

RUN_LIMIT = 40  # seconds; a run takes about 16
# A pass sampled less than this proves nothing: as many as the report's verdict rests on. How
# many more a sampler gets is the host's speed (14 to 19 a pass on 2 busy cores).
MIN_SAMPLES = VERDICT_MIN

RATE = re.compile(r"Frames per second: \d+\.\d{6}")
LINES = [MSG1, "3...", "2...", "1...", RATE, MSG2, "3...", "2...", "1...", RATE]


def check_lines(lines, prefix=False):
    """The ten lines, or with prefix the first of them."""
    check(len(lines) == len(LINES) or prefix and len(lines) < len(LINES),
          f"{len(lines)} lines, want {len(LINES)}: {lines}")
    for got, want in zip(lines, LINES):
        ok = want.fullmatch(got) if isinstance(want, re.Pattern) else got == want
        check(ok, f"line {got!r}, want {want if isinstance(want, str) else want.pattern!r}")


def check_clean_run(prog):
    """Checks a complete run; returns its wall time and rate lines."""
    status, elapsed, lines, stderr = prog.finish()
    check(status == 0, f"exit status {status}, stderr {stderr!r}")
    check(stderr == "", f"standard error: {stderr!r}")
    check_lines(lines)
    return elapsed, f"{lines[4]}; {lines[9]}"
