# SPDX-License-Identifier: Zlib
"""The virtual machine's display stacks for each architecture and its SDL 1.2 libraries, by
name alone: without the rest of the harness (nor Pillow), so that scripts/run.sh checks its
arguments before it installs anything.

    python3 -m harness.stacks ARCH STACK LIBRARY   status 0, or 2 with one line saying why not
"""
import sys

from .machine.stacks import unknown


def main(argv):
    if len(argv) != 4:
        print("usage: python3 -m harness.stacks ARCH STACK LIBRARY", file=sys.stderr)
        return 2
    why = unknown(*argv[1:])
    if why:
        print(why, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

