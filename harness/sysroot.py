# SPDX-License-Identifier: Zlib
"""The sysroot of Debian's packages a program for another architecture is built on, made
where it is missing; its path on standard output.

    python3 -m harness.sysroot arm64|armhf"""
import sys

from .machine.sysroot import ARCHES, Unavailable, sysroot


def main(argv):
    if len(argv) != 2 or argv[1] not in ARCHES:
        print(f"usage: {argv[0]} {'|'.join(ARCHES)}", file=sys.stderr)
        return 2
    try:
        print(sysroot(argv[1]))
    except Unavailable as e:
        print(f"sysroot: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

