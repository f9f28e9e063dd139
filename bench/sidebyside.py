#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""The SDL 1.2 stacks side by side: what each was granted, drew and showed in each case, from
the records the suite keeps in its ARTIFACTS directory (build/tests), one directory a stack.

    bench/sidebyside.py NAME=DIR:original|compat [NAME=DIR:original|compat ...]

Prints a Markdown table, a row a case and a column a stack: for each pass, the surface granted,
the program's rate and what the report said the screen showed, in the report's own words. The
column's heading names the layers as the records do. A case a directory has no record of is
"not run".
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness.guest import consolerecord  # noqa: E402
from harness.judge import shimline  # noqa: E402
from harness.xcapture import xrecord  # noqa: E402

# The cases, with the record each leaves, by implementation.
CASES = [
    *((f"X {size.replace('x', ' × ')}, {'a' if wm else 'no'} window manager",
       f"x11-report-{{}}-{size}x24{'-wm' if wm else ''}.json") for size in ("1024x768", "1920x1080")
      for wm in (False, True)),
    ("weston, through Xwayland", "wayland-run-weston-{}-xwayland.json"),
    ("weston, SDL2's Wayland driver", "wayland-run-weston-{}-wayland.json"),
    ("vkms console (fbcon, or SDL2's KMSDRM)", "vm-vkms{}-record.json"),
]
SUFFIX = {"original": "", "compat": "-compat"}  # of the vkms record's name


def cell(path):
    """A pass a line: granted, rate, and what was shown; None where there is no record."""
    if not os.path.exists(path):
        return None, None
    if consolerecord.kind_of(path) == "console":
        record = consolerecord.Record.load(path)
    else:
        record = xrecord.XRecord.load(path)
    passes = record.passes()
    if not passes:
        said = record.report_lines(passes)
        return None, "; ".join(said) or "no full-screen pass"
    words = []
    for n, p in enumerate(passes, 1):
        rate = f"{p.fps:.1f} fps" if p.fps is not None else "no rate line"
        granted = shimline.describe(p.granted).replace("|", "\\|")  # a table's cell
        drew = shimline.drawing(p.driver, p.layers)
        words.append(f"{n}: {granted} ({drew}), {rate}: {p.summary() or p.why or 'no samples'}")
    return passes[0], "<br>".join(words)


def main(argv):
    columns = []
    for arg in argv:
        name, _, rest = arg.partition("=")
        where, _, implementation = rest.rpartition(":")
        if not name or not where or implementation not in SUFFIX:
            print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
            return 2
        columns.append((name, where, implementation))
    if not columns:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    heads, rows = [name for name, _, _ in columns], []
    for case, pattern in CASES:
        row = [case]
        for c, (name, where, implementation) in enumerate(columns):
            fill = SUFFIX[implementation] if pattern.startswith("vm-") else implementation
            try:
                first, words = cell(os.path.join(where, pattern.format(fill)))
            except (OSError, ValueError) as e:
                first, words = None, f"unreadable record: {e}"
            if first is not None and heads[c] == name:
                heads[c] = f"{name}: {shimline.short_library(first.version, first.layers)}"
            row.append(words or "not run")
        rows.append(row)
    print("| case | " + " | ".join(heads) + " |")
    print("|---" * (len(heads) + 1) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
