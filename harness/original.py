# SPDX-License-Identifier: Zlib
"""Debian 12's original SDL 1.2 library, fetched where the system has none.

    python3 -m harness.original [ARCH [ROOT]]     prints the directory holding it"""
import sys

from .machine.original import Unavailable, libdir


def main(argv):
    if len(argv) > 3:
        print(f"usage: {argv[0]} [ARCH [ROOT]]", file=sys.stderr)
        return 2
    try:
        print(libdir(*argv[1:]))
    except Unavailable as e:
        print(f"the original SDL 1.2 library: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

