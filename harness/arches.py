# SPDX-License-Identifier: Zlib
"""The architectures this project builds for, from arches.tsv beside this file (which the shell
scripts and CMake read too): Debian's name of each, and its facts, each column by its name in
the table's first row."""
import collections
import os

from . import tables

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "arches.tsv")
Arch = collections.namedtuple("Arch", "debian triple processor flavour kernel_arch qemu_system qemu_package "
                                      "qemu_user stacks")


def _read(path=TABLE):
    return {row["debian"]: Arch(**{**{name: row[name] for name in Arch._fields}, "stacks": row["stacks"].split(",")})
            for row in tables.rows(path, Arch._fields)}


ARCHES = _read()
