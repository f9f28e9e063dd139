# SPDX-License-Identifier: Zlib
"""What the test files of groups of cases share: the check, and the command line that lists
the groups (for CMake) or runs one."""
import sys


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def of(namespace):
    """The groups of a test file: its functions named group_NAME, by NAME."""
    return {name[len("group_"):]: f for name, f in namespace.items() if name.startswith("group_")}


def main(groups, argv):
    """Runs the group argv[1] names, from groups (name: function); --list prints their names."""
    if argv[1:] == ["--list"]:
        print(";".join(groups))
        return 0
    if len(argv) != 2 or argv[1] not in groups:
        print(f"usage: {argv[0]} --list | {'|'.join(groups)}", file=sys.stderr)
        return 2
    try:
        groups[argv[1]]()
    except AssertionError as e:
        print(f"FAIL {argv[1]}: {e}", file=sys.stderr)
        return 1
    return 0
