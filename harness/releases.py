# SPDX-License-Identifier: Zlib
"""The Debian releases the suite runs in a root of, from releases.tsv beside this file (which
.ci/run reads too), each column by its name in the table's first row.

    python3 -m harness.releases [COLUMN=VALUE]     prints their codenames, one a line
"""
import collections
import os
import sys

from . import tables

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "releases.tsv")
Release = collections.namedtuple("Release", "codename debian original ci")


def _read(path=TABLE):
    found = {}
    for row in tables.rows(path, Release._fields):
        for flag in ("original", "ci"):
            if row[flag] not in ("yes", "no"):
                raise ValueError(f"{path}: {row['codename']}'s {flag} is {row[flag]!r}, not yes or no")
        found[row["codename"]] = Release(**{name: row[name] for name in Release._fields})
    return found


RELEASES = _read()


def last_original():
    """The last release whose libsdl1.2debian is the original SDL 1.2 library."""
    return [r.codename for r in RELEASES.values() if r.original == "yes"][-1]


def main(argv):
    wanted = [a.split("=", 1) for a in argv[1:]]
    if any(len(w) != 2 or w[0] not in Release._fields for w in wanted):
        print(f"usage: python3 -m harness.releases [COLUMN=VALUE]... (columns: {' '.join(Release._fields)})",
              file=sys.stderr)
        return 2
    for r in RELEASES.values():
        if all(getattr(r, name) == value for name, value in wanted):
            print(r.codename)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
